// krel-provision [--force] FILE: completes FILE with a key pair and a node
// identifier where they are missing, checks that the keys load and belong
// together, and prints the public key text on standard output, so that it can
// be put into a peer's `peer_public_key`. A file in which the strict check of
// krel-check finds problems other than the missing keys and node identifier
// is refused, untouched, unless --force is given.
//
// Standard output carries the key line and nothing else; the messages of the
// provisioning and of the key checks are passed on to standard error, each
// run ending on a line break. Exit status 0 on success, 1 on any failure.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "config_check.h"
#include "config_parser.h"
#include "config_updater.h"
#include "crypto_backend.h"
#include "secure_channel.h"

namespace {

// Sends what the library writes to standard output to standard error while it
// lives, ending it with a line break when the last message had none.
class StdoutToStderr {
  public:
    StdoutToStderr() {
        fflush(stdout);
        tmp_ = tmpfile();
        saved_ = dup(STDOUT_FILENO);
        if (tmp_ != nullptr && saved_ >= 0) {
            dup2(fileno(tmp_), STDOUT_FILENO);
        } else {
            // No room to collect: let the messages go straight to stderr.
            dup2(STDERR_FILENO, STDOUT_FILENO);
        }
    }
    ~StdoutToStderr() {
        fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
        }
        if (tmp_ == nullptr) return;
        rewind(tmp_);
        char buf[4096];
        size_t n;
        char last = '\n';
        while ((n = fread(buf, 1, sizeof(buf), tmp_)) > 0) {
            fwrite(buf, 1, n, stderr);
            last = buf[n - 1];
        }
        if (last != '\n') fputc('\n', stderr);
        fclose(tmp_);
    }
    StdoutToStderr(const StdoutToStderr &) = delete;
    StdoutToStderr &operator=(const StdoutToStderr &) = delete;

  private:
    FILE *tmp_ = nullptr;
    int saved_ = -1;
};

// Loads the key texts as the tunnel instance would and checks that the public
// key is the one that belongs to the private key. 0 when it does.
int check_key_pair(const global_config *g, const char *filename) {
    SC_MYKEYS keys{};
    uint8_t derived[SC_PUBLIC_KEY_SIZE];
    int rc = -1;
    if (sc_init_local_keys(&keys, g->my_public_key_hex, g->my_private_key_hex) != SC_OK) {
        fprintf(stderr, "ERROR: krel-provision: the keys in %s do not load\n", filename);
    } else if (sc_compute_public_key_from_private(keys.private_key, derived) != SC_OK ||
               memcmp(derived, keys.public_key, sizeof(derived)) != 0) {
        fprintf(stderr,
                "ERROR: krel-provision: my_public_key in %s does not belong to "
                "my_private_key\n",
                filename);
    } else {
        rc = 0;
    }
    crypto_wipe(&keys, sizeof(keys));
    return rc;
}

// Provisions the file and copies its public key text (checked to be 128
// digits long by the key loading) into pub_out.
int provision(const char *filename, char (&pub_out)[SC_PUBLIC_KEY_HEX_LEN + 1]) {
    StdoutToStderr redirect;
    if (config_ensure_keys_and_node_id(filename) != 0) return -1;
    krel_config *cfg = parse_config(filename);
    if (cfg == nullptr) return -1;
    int rc = check_key_pair(&cfg->global, filename);
    if (rc == 0) {
        memcpy(pub_out, cfg->global.my_public_key_hex, SC_PUBLIC_KEY_HEX_LEN);
        pub_out[SC_PUBLIC_KEY_HEX_LEN] = '\0';
    }
    free_config(cfg);
    return rc;
}

constexpr const char *USAGE = "usage: krel-provision [--force] FILE\n";
constexpr const char *HELP =
    "Adds what FILE lacks of its node's identity to its [global] section: a\n"
    "P-256 key pair (my_private_key, my_public_key) and a node id (my_node_id).\n"
    "A private key that is present is never replaced; a missing or malformed\n"
    "public key next to it is derived from it. Prints the public key on\n"
    "standard output, for a peer's peer_public_key; messages go to standard\n"
    "error. A file with problems that krel-check reports, other than the\n"
    "missing keys and node id, is refused and left as it is, unless --force\n"
    "(which does not get past a missing [global] section, a bad private key,\n"
    "a public key of another private key, or a file that is not a regular\n"
    "file of at most 1 MiB).\n"
    "Exit status: 0 provisioned (or nothing to do), 1 otherwise.\n";

// Runs the strict check; false when the file has problems that provisioning
// does not mend (they are then on standard error). A file that cannot be read
// at all is left to the provisioning, which reports it.
bool check_before(const char *filename, bool force) {
    char *lines = nullptr;
    size_t size = 0;
    FILE *mem = open_memstream(&lines, &size);
    if (mem == nullptr) {
        if (!force)
            fprintf(stderr,
                    "ERROR: krel-provision: %s could not be checked (out of memory); it is "
                    "left as it is (--force provisions it unchecked)\n",
                    filename);
        return force;
    }
    check_result_t r = check_config_file(filename, mem);
    fclose(mem);
    bool refuse = r.unprovisionable > 0 && !r.unreadable;
    if (refuse) fputs(lines, stderr);
    free(lines);
    if (!refuse || force) return true;
    // The hint only where --force would get past every problem found.
    fprintf(stderr,
            "ERROR: krel-provision: %s has problems that provisioning does not mend; it is left "
            "as it is%s\n",
            filename, r.unforceable == 0 ? " (--force provisions it anyway)" : "");
    return false;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        printf("%s%s", USAGE, HELP);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    bool force = argc == 3 && strcmp(argv[1], "--force") == 0;
    if (argc != 2 + force || (!force && argv[1][0] == '-')) {
        fputs(USAGE, stderr);
        return 1;
    }
    const char *filename = argv[argc - 1];
    if (!check_before(filename, force)) return 1;
    char pub[SC_PUBLIC_KEY_HEX_LEN + 1] = "";
    if (provision(filename, pub) != 0) {
        fprintf(stderr, "ERROR: krel-provision: %s could not be provisioned\n", filename);
        return 1;
    }
    printf("%s\n", pub);
    return fflush(stdout) == 0 ? 0 : 1;
}
