// krel-provision FILE: completes FILE with a key pair and a node identifier
// where they are missing, checks that the keys load and belong together, and
// prints the public key text on standard output, so that it can be put into a
// peer's `peer_public_key`.
//
// Standard output carries the key line and nothing else; the messages of the
// provisioning and of the key checks are passed on to standard error, each
// run ending on a line break. Exit status 0 on success, 1 on any failure.
#include <cstdio>
#include <cstring>
#include <unistd.h>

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

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: krel-provision FILE\n");
        return 1;
    }
    char pub[SC_PUBLIC_KEY_HEX_LEN + 1] = "";
    if (provision(argv[1], pub) != 0) {
        fprintf(stderr, "ERROR: krel-provision: %s could not be provisioned\n", argv[1]);
        return 1;
    }
    printf("%s\n", pub);
    return fflush(stdout) == 0 ? 0 : 1;
}
