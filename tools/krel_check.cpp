// krel-check FILE...: checks configuration files strictly before an instance
// starts from them. One line per problem on standard output, then a summary
// line. Exit status 0 when every file is clean, 1 otherwise, 2 on a usage
// error. Never writes a file.
#include <cstdio>
#include <cstring>

#include "config_check.h"

namespace {

constexpr const char *USAGE = "usage: krel-check FILE...\n";
constexpr const char *HELP =
    "Checks krel configuration files without changing them: header syntax,\n"
    "unknown sections and keys, keys given twice, values that do not parse or\n"
    "are out of range, links to server sections that do not exist or come\n"
    "later, two servers on one address, peer and own keys, the node id.\n"
    "One line per problem: FILE:LINE: [section] key=value: reason\n"
    "(a private key is never printed), then a summary line.\n"
    "Exit status: 0 all files clean, 1 problems found, 2 usage error.\n";

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf("%s%s", USAGE, HELP);
        return 0;
    }
    int first = 1;
    if (argc > 1 && strcmp(argv[1], "--") == 0) first = 2;
    if (first >= argc) {
        fputs(USAGE, stderr);
        return 2;
    }
    for (int i = first; first == 1 && i < argc; ++i)
        if (argv[i][0] == '-' && argv[i][1] != '\0') {
            fprintf(stderr, "krel-check: unknown option %s\n%s", argv[i], USAGE);
            return 2;
        }
    int problems = 0;
    int unclean = 0;
    for (int i = first; i < argc; ++i) {
        check_result_t r = check_config_file(argv[i], stdout);
        problems += r.problems;
        unclean += r.problems > 0;
    }
    int files = argc - first;
    printf("krel-check: %d file%s checked, %d with problems, %d problem%s\n", files,
           files == 1 ? "" : "s", unclean, problems, problems == 1 ? "" : "s");
    if (fflush(stdout) != 0) return 2;
    return unclean > 0 ? 1 : 0;
}
