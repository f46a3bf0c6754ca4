// Key and node-id provisioning of a configuration file.
//
// The file is opened once, through the path it resolves to at that moment,
// and read whole; the parse and the edit both work on that one text, and
// the edit finds its lines with the parser's own line reader, so that the line
// replaced is the line the parser takes (the last one of the option in a
// global section) and the global header is the one the parser sees. An
// existing option line is replaced, a missing one is added at the end of the
// first global section, and every other byte is kept. The edited text reaches
// the disk through a temporary file in the same directory that is synced and
// then renamed over the file read, once it is checked to be still that file
// and unchanged; the file holds a private key, so the new file is owner-only.
#include "config_updater.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config_parser.h"
#include "crypto_backend.h"
#include "secure_channel.h"
#include "text_forms.h"

int (*config_updater_before_rename_hook)(const char *tmp_path) = nullptr;

namespace {

// Room left behind the text whenever the working copy is (re)allocated.
constexpr size_t WORK_SLACK = 1024;
// One formatted option line must stay below this many characters.
constexpr size_t OPTION_LINE_SIZE = 1024;
// A node identifier is at most 16 hexadecimal digits.
constexpr size_t NODE_ID_TEXT_SIZE = 17;
// Permission bits kept from the original file: the owner's only.
constexpr mode_t OWNER_ONLY_MASK = S_IRWXU;
// Attempts at a fresh temporary name before the rewrite gives up.
constexpr int TEMP_NAME_ATTEMPTS = 100;

constexpr const char *OPT_NODE_ID = "my_node_id";
constexpr const char *OPT_PRIVATE_KEY = "my_private_key";
constexpr const char *OPT_PUBLIC_KEY = "my_public_key";

// The working copy: text of `len` bytes, always followed by a NUL, in a
// buffer of `capacity` bytes. It may hold a private key, so it is wiped
// before it is released.
struct work_buffer_t {
    char *data;
    size_t len;
    size_t capacity;
};

void work_release(work_buffer_t *w) {
    if (w->data != nullptr) {
        crypto_wipe(w->data, w->capacity);
        free(w->data);
    }
    *w = {};
}

bool is_valid_priv_key(const global_config *g) {
    return tf_is_hex(g->my_private_key_hex, SC_PRIVATE_KEY_SIZE, nullptr);
}
// A well-formed text that is no point of the curve would not load: it counts
// as malformed, so that a provisioning that succeeds leaves keys that load.
bool is_valid_pub_key(const global_config *g) {
    uint8_t key[SC_PUBLIC_KEY_SIZE];
    return tf_hex_decode(g->my_public_key_hex, key, sizeof(key), nullptr) == 0 &&
           crypto_p256_valid_public_key(key) == CRYPTO_PUBKEY_VALID;
}
bool is_valid_node_id(const global_config *g) {
    return g->my_node_id != 0;
}

// Where an option stands as the parser reads the text: its last key line in
// a global section, and where a missing option goes.
struct option_place_t {
    bool found;
    size_t start, end; // the line, its line break included
    int number;
    bool crlf; // the line ends with "\r\n"
};
struct text_places_t {
    option_place_t node_id, priv, pub;
    bool has_global;
    size_t insert_at; // end of the first global section
    bool crlf;        // the text's first line break is "\r\n"
};

option_place_t *place_of(text_places_t *t, const char *key) {
    if (strcmp(key, OPT_NODE_ID) == 0) return &t->node_id;
    if (strcmp(key, OPT_PRIVATE_KEY) == 0) return &t->priv;
    if (strcmp(key, OPT_PUBLIC_KEY) == 0) return &t->pub;
    return nullptr;
}

bool ends_with_crlf(const char *text, size_t end) {
    return end >= 2 && text[end - 1] == '\n' && text[end - 2] == '\r';
}

// Walks the text with the parser's line reader. The private key line passes
// through the line record, which is wiped.
void locate(const char *text, size_t len, text_places_t *t) {
    *t = {};
    const auto *eol = static_cast<const char *>(memchr(text, '\n', len));
    t->crlf = eol != nullptr && ends_with_crlf(text, static_cast<size_t>(eol - text) + 1);
    t->insert_at = len;
    bool in_first_global = false;
    section_type_t section = SECTION_UNKNOWN;
    cfg_line_t line;
    size_t pos = 0;
    int number = 0;
    while (cfg_read_line(text, len, &pos, &number, &line)) {
        if (line.kind == CFG_LINE_HEADER) {
            if (in_first_global) {
                t->insert_at = line.start;
                in_first_global = false;
            }
            cfg_header_t header;
            cfg_parse_header(line.text, &header);
            section = header.section;
            if (section == SECTION_GLOBAL && !t->has_global) t->has_global = in_first_global = true;
        } else if (line.kind == CFG_LINE_KEY && section == SECTION_GLOBAL) {
            if (option_place_t *o = place_of(t, line.key); o != nullptr)
                *o = {true, line.start, line.end, line.number, ends_with_crlf(text, line.end)};
        }
    }
    crypto_wipe(&line, sizeof(line));
}

// The value text of an option's line (empty when the option has none).
std::string value_at(const char *text, size_t len, const option_place_t &o) {
    if (!o.found) return {};
    cfg_line_t line;
    size_t pos = o.start;
    int number = 0;
    std::string value;
    if (cfg_read_line(text, len, &pos, &number, &line) && line.kind == CFG_LINE_KEY)
        value = line.value;
    crypto_wipe(&line, sizeof(line));
    return value;
}

// Why a private key value is not a valid key, or null when it is one. The
// reason is written into reason (reason_size bytes).
const char *private_key_fault(const char *value, char *reason, size_t reason_size) {
    uint8_t key[SC_PRIVATE_KEY_SIZE];
    uint8_t pub[SC_PUBLIC_KEY_SIZE];
    tf_hex_fault_t fault{};
    const char *result = reason;
    if (tf_hex_decode(value, key, sizeof(key), &fault) != 0) {
        if (fault.position != 0)
            snprintf(reason, reason_size, "character '%c' at %zu", fault.character, fault.position);
        else
            snprintf(reason, reason_size, "%zu hex digits", fault.digits);
    } else if (sc_compute_public_key_from_private(key, pub) != SC_OK) {
        bool zero = true;
        for (uint8_t b : key)
            zero = zero && b == 0;
        snprintf(reason, reason_size, "%s", zero ? "zero" : "not below the group order");
    } else if (crypto_p256_valid_public_key(pub) != CRYPTO_PUBKEY_VALID) {
        // The key 1, whose public key is the generator, which the key check
        // refuses: the pair would never load.
        snprintf(reason, reason_size, "its public key is refused by the key check");
    } else {
        result = nullptr;
    }
    crypto_wipe(key, sizeof(key));
    return result;
}

// Makes room for a text of new_len bytes and its NUL. On failure the old
// buffer stays valid and owned by the caller. The old buffer is wiped before
// it is released, since it may hold a private key.
bool work_reserve(char **buf, size_t buf_len, size_t *buf_capacity, size_t new_len) {
    if (new_len + 1 <= *buf_capacity) return true;
    size_t capacity = new_len + WORK_SLACK;
    auto *grown = static_cast<char *>(malloc(capacity));
    if (grown == nullptr) return false;
    memcpy(grown, *buf, buf_len + 1);
    crypto_wipe(*buf, *buf_capacity);
    free(*buf);
    *buf = grown;
    *buf_capacity = capacity;
    return true;
}

// Replaces bytes [at, at + old_len) of the text by `piece`.
int work_splice(char **buf, size_t *buf_len, size_t *buf_capacity, size_t at, size_t old_len,
                const char *piece, size_t piece_len) {
    size_t new_len = *buf_len - old_len + piece_len;
    if (!work_reserve(buf, *buf_len, buf_capacity, new_len)) return -1;
    char *text = *buf;
    memmove(text + at + piece_len, text + at + old_len, *buf_len - at - old_len + 1);
    memcpy(text + at, piece, piece_len);
    *buf_len = new_len;
    return 0;
}

// Sets one option line "option=value" with a line end: replaces the line the
// parser takes where there is one (keeping that line's own line end), else
// adds it at the end of the first global section with the text's line end.
// An added option always starts a line of its own: at the end of a text whose
// last line has no line break, a line break goes first. -1 (text unchanged)
// when the line does not fit, the buffer cannot grow, or the option must be
// added and the parser sees no global header.
int insert_or_replace_option(char **buf, size_t *buf_len, size_t *buf_capacity, const char *option,
                             const char *value) {
    if (buf == nullptr || *buf == nullptr) return -1;
    text_places_t t;
    locate(*buf, *buf_len, &t);
    const option_place_t *old = place_of(&t, option);
    if (old == nullptr || (!old->found && !t.has_global)) return -1;
    bool crlf = old->found ? old->crlf : t.crlf;
    size_t at = old->found ? old->start : t.insert_at;
    const char *eol = crlf ? "\r\n" : "\n";
    const char *lead = !old->found && at > 0 && (*buf)[at - 1] != '\n' ? eol : "";
    char line[OPTION_LINE_SIZE + 2]; // two spare bytes: the separating line end
    int n = snprintf(line, sizeof(line), "%s%s=%s%s", lead, option, value, eol);
    int result = -1;
    if (n > 0 && static_cast<size_t>(n) - strlen(lead) < OPTION_LINE_SIZE)
        result = work_splice(buf, buf_len, buf_capacity, at, old->found ? old->end - at : 0, line,
                             static_cast<size_t>(n));
    crypto_wipe(line, sizeof(line));
    return result;
}

// Writes all of buf to fd, resuming after partial writes and interruptions.
bool write_all(int fd, const char *buf, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, buf, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The new file takes the original's owner and group (so that a rewrite by
// root does not lock the owner out of an owner-only file) and its permission
// bits without group and other access.
bool take_over_attributes(int fd, const struct stat *orig) {
    struct stat mine {};
    if (fstat(fd, &mine) != 0) return false;
    if ((mine.st_uid != orig->st_uid || mine.st_gid != orig->st_gid) &&
        fchown(fd, orig->st_uid, orig->st_gid) != 0)
        return false;
    return fchmod(fd, orig->st_mode & OWNER_ONLY_MASK) == 0;
}

// Writes the temporary file in full, synced and with its final attributes.
bool write_temp_file(int fd, const char *buf, size_t size, const struct stat *orig) {
    return take_over_attributes(fd, orig) && write_all(fd, buf, size) && fsync(fd) == 0;
}

// The file as it was resolved and opened once: the directory that holds it,
// its name there and what it was when it was read.
struct resolved_file_t {
    int dirfd;
    std::string dir;  // the directory's path, for the temporary file's name
    std::string base; // the entry in that directory
    struct stat st;   // of the file read
};

// Resolves the path once (a symbolic link to its target at this moment).
// False when it does not resolve.
bool resolve(const char *filename, resolved_file_t *f) {
    char resolved[PATH_MAX];
    if (realpath(filename, resolved) == nullptr) return false;
    std::string target(resolved);
    size_t slash = target.rfind('/');
    f->dir = target.substr(0, slash == 0 ? 1 : slash);
    f->base = target.substr(slash + 1);
    f->dirfd = open(f->dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return f->dirfd >= 0;
}

// Creates a fresh temporary file beside the target; its name in *name.
int create_temp(const resolved_file_t &f, std::string *name) {
    uint64_t salt = 0;
    for (int i = 0; i < TEMP_NAME_ATTEMPTS; ++i) {
        if (getrandom(&salt, sizeof(salt), 0) != static_cast<ssize_t>(sizeof(salt))) return -1;
        char suffix[20];
        snprintf(suffix, sizeof(suffix), ".%016llx", static_cast<unsigned long long>(salt));
        *name = "." + f.base + suffix;
        int fd = openat(f.dirfd, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// What the directory entry is now, against the file that was read.
enum class entry_state { same, replaced, changed };

// A swap for another file or a symbolic link after the read refuses the
// rewrite, and so does a write to the file itself (its size or modification
// time moved): the rename would drop what that writer added.
entry_state entry_now(const resolved_file_t &f) {
    struct stat now {};
    if (fstatat(f.dirfd, f.base.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(now.st_mode) ||
        now.st_dev != f.st.st_dev || now.st_ino != f.st.st_ino)
        return entry_state::replaced;
    if (now.st_size != f.st.st_size || now.st_mtim.tv_sec != f.st.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != f.st.st_mtim.tv_nsec)
        return entry_state::changed;
    return entry_state::same;
}

// Replaces the file that was read by `size` bytes of buf: temporary file in
// the same directory, written, synced, owner-only, then renamed over the
// entry, once that entry is checked to be still the file read. -1, with the
// original untouched and the temporary file removed, on any failure.
int write_mem_to_file(const resolved_file_t &f, const char *buf, size_t size) {
    std::string tmp;
    int fd = create_temp(f, &tmp);
    if (fd < 0) return -1;
    bool ok = write_temp_file(fd, buf, size, &f.st);
    ok = close(fd) == 0 && ok;
    std::string tmp_path = f.dir + (f.dir == "/" ? "" : "/") + tmp;
    if (ok && config_updater_before_rename_hook != nullptr)
        ok = config_updater_before_rename_hook(tmp_path.c_str()) == 0;
    if (ok) {
        const entry_state state = entry_now(f);
        if (state != entry_state::same) {
            printf("[CONFIG ERROR] Config file was %s while being provisioned: %s/%s\n",
                   state == entry_state::replaced ? "replaced" : "changed", f.dir.c_str(),
                   f.base.c_str());
            ok = false;
        }
    }
    ok = ok && renameat(f.dirfd, tmp.c_str(), f.dirfd, f.base.c_str()) == 0;
    if (!ok) {
        unlinkat(f.dirfd, tmp.c_str(), 0);
        return -1;
    }
    // Makes the rename itself durable; a failure here no longer affects the
    // file's content, so it is not reported.
    (void)fsync(f.dirfd);
    return 0;
}

// A random nonzero 63-bit node identifier from /dev/urandom. Zero is drawn
// again: it means "no identifier" and would be replaced at the next start.
int draw_node_id(uint64_t *node_id) {
    FILE *fp = fopen("/dev/urandom", "rb");
    if (fp == nullptr) {
        printf("Failed to open /dev/urandom");
        return -1;
    }
    uint64_t value = 0;
    do {
        if (fread(&value, 1, sizeof(value), fp) != sizeof(value)) {
            fclose(fp);
            printf("Failed to read random bytes for node_id");
            return -1;
        }
        value &= ~(uint64_t{1} << 63);
    } while (value == 0);
    fclose(fp);
    *node_id = value;
    return 0;
}

// The texts that the edit writes; each is used only when its option is due.
struct new_values_t {
    char priv_hex[SC_PRIVATE_KEY_HEX_LEN + 1];
    char pub_hex[SC_PUBLIC_KEY_HEX_LEN + 1];
    char node_id[NODE_ID_TEXT_SIZE];
};

// Fills in the key texts that are due: a fresh pair when the private key is
// missing, else the public key derived from the private key.
int make_keys(const global_config *g, bool need_priv, new_values_t *out) {
    SC_MYKEYS keys{};
    int result = 0;
    if (need_priv) {
        if (sc_generate_keypair(&keys) != SC_OK) {
            printf("Failed to generate keypair");
            result = -1;
        } else {
            tf_hex_encode(keys.private_key, sizeof(keys.private_key), out->priv_hex,
                          sizeof(out->priv_hex));
        }
    } else if (tf_hex_decode(g->my_private_key_hex, keys.private_key, sizeof(keys.private_key),
                             nullptr) != 0 ||
               sc_compute_public_key_from_private(keys.private_key, keys.public_key) != SC_OK) {
        printf("Failed to compute public key from private key");
        result = -1;
    }
    if (result == 0)
        tf_hex_encode(keys.public_key, sizeof(keys.public_key), out->pub_hex, sizeof(out->pub_hex));
    crypto_wipe(&keys, sizeof(keys));
    return result;
}

// Which options the file needs.
struct needs_t {
    bool priv;
    bool pub;
    bool node_id;
};

// A private key that is there and not valid is never replaced: the peers
// know this node by it. -1 with the message naming the file, the line and
// why; 0 when the private key is valid, empty or absent.
int refuse_bad_private_key(const char *filename, const char *text, size_t len) {
    text_places_t t;
    locate(text, len, &t);
    std::string value = value_at(text, len, t.priv);
    char reason[64];
    int rc = 0;
    if (!value.empty() && private_key_fault(value.c_str(), reason, sizeof(reason)) != nullptr) {
        printf("[CONFIG ERROR] %s:%d: my_private_key is not a valid private key (%s); it is "
               "not replaced and the file is left as it is\n",
               filename, t.priv.number, reason);
        rc = -1;
    }
    crypto_wipe(value.data(), value.size());
    return rc;
}

// The edited text read back as the parser reads it: every option written must
// be the value the parser takes.
bool edit_reads_back(const work_buffer_t &w, const needs_t &need, const new_values_t &values) {
    text_places_t t;
    locate(w.data, w.len, &t);
    std::string priv = value_at(w.data, w.len, t.priv);
    bool ok = (!need.node_id || value_at(w.data, w.len, t.node_id) == values.node_id) &&
              (!need.priv || priv == values.priv_hex) &&
              (!(need.priv || need.pub) || value_at(w.data, w.len, t.pub) == values.pub_hex);
    crypto_wipe(priv.data(), priv.size());
    return ok;
}

// Edits the text that was read and replaces the file with it.
int rewrite_file(const char *filename, const resolved_file_t &f, work_buffer_t *w,
                 const needs_t &need, const new_values_t &values) {
    int rc = 0;
    if (need.node_id)
        rc = insert_or_replace_option(&w->data, &w->len, &w->capacity, OPT_NODE_ID, values.node_id);
    if (rc == 0 && need.priv)
        rc = insert_or_replace_option(&w->data, &w->len, &w->capacity, OPT_PRIVATE_KEY,
                                      values.priv_hex);
    if (rc == 0 && (need.priv || need.pub))
        rc = insert_or_replace_option(&w->data, &w->len, &w->capacity, OPT_PUBLIC_KEY,
                                      values.pub_hex);
    if (rc != 0 || !edit_reads_back(*w, need, values)) return -1;
    // A file the reader would then refuse is never written.
    if (w->len > CFG_FILE_MAX) {
        printf("[CONFIG ERROR] Provisioning would make the config file larger than %zu bytes "
               "(%zu): %s is left as it is\n",
               CFG_FILE_MAX, w->len, filename);
        return -1;
    }
    printf("[CONFIG DEBUG] Writing updated config file, work_len=%zu\n", w->len);
    if (write_mem_to_file(f, w->data, w->len) != 0) {
        printf("Failed to write updated config file: %s", filename);
        return -1;
    }
    printf("[CONFIG DEBUG] Successfully updated config file: %s\n", filename);
    return 0;
}

// Opens the resolved file once and reads it whole into a working copy with
// WORK_SLACK bytes of room. -1 with the parser's messages on failure.
int read_resolved(const char *filename, resolved_file_t *f, work_buffer_t *w) {
    int fd = -1;
    if (!resolve(filename, f)) {
        printf("[CONFIG DEBUG] Opening config file: %s\n", filename);
        printf("[CONFIG ERROR] Failed to open config file: %s (errno=%d)\n", filename, errno);
    } else {
        fd = config_open_at(f->dirfd, f->base.c_str(), filename, O_NOFOLLOW);
    }
    if (fd < 0) return -1;
    char *text = nullptr;
    size_t len = 0;
    int rc = fstat(fd, &f->st) == 0 ? config_read_fd(fd, filename, &text, &len) : -1;
    close(fd);
    if (rc != 0) return -1;
    // A fresh block rather than realloc: a moving realloc would leave the
    // private key text in freed memory unwiped; the read copy is wiped here.
    auto *work = static_cast<char *>(malloc(len + WORK_SLACK));
    if (work != nullptr) memcpy(work, text, len + 1); // with its NUL
    config_text_free(text, len);
    if (work == nullptr) return -1;
    *w = {work, len, len + WORK_SLACK};
    return 0;
}

// From the parsed record on: validity, new values, the edit and the rewrite.
int provision(const char *filename, const resolved_file_t &f, work_buffer_t *w,
              const krel_config *cfg) {
    const global_config *g = &cfg->global;
    printf("[CONFIG DEBUG] Checking config - priv_key_len=%zu, pub_key='%s' (len=%zu), "
           "node_id=%llu\n",
           strlen(g->my_private_key_hex), g->my_public_key_hex, strlen(g->my_public_key_hex),
           static_cast<unsigned long long>(g->my_node_id));
    needs_t need{!is_valid_priv_key(g), !is_valid_pub_key(g), !is_valid_node_id(g)};
    printf("[CONFIG DEBUG] Validation results - need_priv_key=%d, need_pub_key=%d, "
           "need_node_id=%d\n",
           need.priv, need.pub, need.node_id);
    if (refuse_bad_private_key(filename, w->data, w->len) != 0) return -1;
    if (!need.priv && !need.pub && !need.node_id) return 0;

    new_values_t values{};
    int rc = 0;
    if (need.priv || need.pub) rc = make_keys(g, need.priv, &values);
    uint64_t node_id = 0;
    if (rc == 0 && need.node_id) {
        rc = draw_node_id(&node_id);
        snprintf(values.node_id, sizeof(values.node_id), "%llx",
                 static_cast<unsigned long long>(node_id));
    }
    if (rc == 0) rc = rewrite_file(filename, f, w, need, values);
    crypto_wipe(&values, sizeof(values));
    return rc;
}

} // namespace

int config_ensure_keys_and_node_id(const char *filename) {
    if (filename == nullptr) return -1;
    resolved_file_t f{-1, {}, {}, {}};
    work_buffer_t w{};
    krel_config *cfg = nullptr;
    if (read_resolved(filename, &f, &w) == 0) cfg = config_parse_text(w.data, w.len, filename);
    int rc = -1;
    if (cfg == nullptr)
        printf("[CONFIG ERROR] Failed to parse config: %s\n", filename);
    else
        rc = provision(filename, f, &w, cfg);
    free_config(cfg);
    work_release(&w);
    if (f.dirfd >= 0) close(f.dirfd);
    return rc;
}

int update_config_keys(const char *filename, const char *priv_key, const char *pub_key) {
    if (filename == nullptr || priv_key == nullptr || pub_key == nullptr) return -1;
    // A file created here holds a private key: owner-only from the start.
    int fd = open(filename, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return -1;
    FILE *fp = fdopen(fd, "a");
    if (fp == nullptr) {
        close(fd);
        return -1;
    }
    fprintf(fp, "\n[global]\n");
    fprintf(fp, "my_private_key=%s\n", priv_key);
    fprintf(fp, "my_public_key=%s\n", pub_key);
    fclose(fp);
    return 0;
}

void bytes_to_hex(const uint8_t *bytes, size_t len, char *hex_str, size_t hex_len) {
    tf_hex_encode(bytes, len, hex_str, hex_len);
}
