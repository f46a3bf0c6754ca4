// Key and node-id provisioning of a configuration file.
//
// The file is edited as text in a growable working copy: an existing option
// line is replaced, a missing one is added at the end of the global section,
// and every other byte is kept. The edited text reaches the disk through a
// temporary file in the same directory that is synced and then renamed over
// the original, so that a crash never leaves a truncated file behind; the
// file holds a private key, so the new file is owner-only.
#include "config_updater.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "config_parser.h"
#include "crypto_backend.h"
#include "secure_channel.h"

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

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_hex_text(const char *s, size_t expected_len) {
    if (strlen(s) != expected_len) return false;
    for (size_t i = 0; i < expected_len; ++i)
        if (!is_hex_digit(s[i])) return false;
    return true;
}

bool is_valid_priv_key(const global_config *g) {
    return is_hex_text(g->my_private_key_hex, SC_PRIVATE_KEY_HEX_LEN);
}
bool is_valid_pub_key(const global_config *g) {
    return is_hex_text(g->my_public_key_hex, SC_PUBLIC_KEY_HEX_LEN);
}
bool is_valid_node_id(const global_config *g) {
    return g->my_node_id != 0;
}

uint8_t hex_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    return static_cast<uint8_t>(c - 'A' + 10);
}

// Decodes 2 * len hexadecimal digits that is_hex_text has accepted.
void hex_decode(const char *hex, uint8_t *out, size_t len) {
    for (size_t i = 0; i < len; ++i)
        out[i] = static_cast<uint8_t>(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]));
}

// True when position p of the text is the first byte of a line.
bool at_line_start(const char *buf, size_t p) {
    return p == 0 || buf[p - 1] == '\n';
}

// Start of the first line that begins with `option` followed directly by "=",
// in any section, or null.
char *find_option(char *buf, size_t buf_len, const char *option) {
    size_t opt_len = strlen(option);
    for (size_t p = 0; p < buf_len; ++p) {
        if (!at_line_start(buf, p)) continue;
        if (buf_len - p > opt_len && memcmp(buf + p, option, opt_len) == 0 &&
            buf[p + opt_len] == '=')
            return buf + p;
    }
    return nullptr;
}

// Position just after the "]" that closes the first line beginning with
// "[global" (exact case, no blanks), or null.
char *find_section_global(char *buf, size_t buf_len) {
    static constexpr char HEADER[] = "[global";
    constexpr size_t header_len = sizeof(HEADER) - 1;
    for (size_t p = 0; p < buf_len; ++p) {
        if (!at_line_start(buf, p)) continue;
        if (buf_len - p < header_len || memcmp(buf + p, HEADER, header_len) != 0) continue;
        auto *close = static_cast<char *>(memchr(buf + p, ']', buf_len - p));
        return close != nullptr ? close + 1 : nullptr;
    }
    return nullptr;
}

// Where a missing option goes: the start of the line that holds the next
// "[" after the global header, or the end of the text. When that "[" stands
// on the header's own line it is the "[" itself: the start of that line lies
// before the header, and options put there would fall outside the section.
size_t insertion_point(const char *buf, size_t buf_len, size_t after_header) {
    const auto *next =
        static_cast<const char *>(memchr(buf + after_header, '[', buf_len - after_header));
    if (next == nullptr) return buf_len;
    size_t pos = static_cast<size_t>(next - buf);
    for (size_t p = pos; p > after_header; --p)
        if (buf[p - 1] == '\n') return p;
    return pos;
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

// Sets one option line "option=value\n": replaces its line where one exists,
// else adds it at the end of the global section. An added option always starts
// a line of its own: where the insertion point does not follow a line break
// (the end of a text whose last line has none, or a "[" on the first line), a
// line break goes first. -1 (text unchanged) when the line does not fit, the buffer
// cannot grow, or the option must be added and there is no global header.
int insert_or_replace_option(char **buf, size_t *buf_len, size_t *buf_capacity, const char *option,
                             const char *value) {
    if (buf == nullptr || *buf == nullptr) return -1;
    char line[OPTION_LINE_SIZE + 1]; // one spare byte: the separating line break
    int n = snprintf(line + 1, OPTION_LINE_SIZE, "%s=%s\n", option, value);
    if (n <= 0 || static_cast<size_t>(n) >= OPTION_LINE_SIZE) return -1;
    size_t line_len = static_cast<size_t>(n);
    int result = -1;

    char *old = find_option(*buf, *buf_len, option);
    if (old != nullptr) {
        size_t at = static_cast<size_t>(old - *buf);
        const auto *eol = static_cast<const char *>(memchr(old, '\n', *buf_len - at));
        size_t old_len = eol != nullptr ? static_cast<size_t>(eol - old) + 1 : *buf_len - at;
        result = work_splice(buf, buf_len, buf_capacity, at, old_len, line + 1, line_len);
    } else if (char *header = find_section_global(*buf, *buf_len); header != nullptr) {
        size_t at = insertion_point(*buf, *buf_len, static_cast<size_t>(header - *buf));
        const char *piece = line + 1;
        if (!at_line_start(*buf, at)) {
            line[0] = '\n';
            piece = line;
            ++line_len;
        }
        result = work_splice(buf, buf_len, buf_capacity, at, 0, piece, line_len);
    }
    crypto_wipe(line, sizeof(line));
    return result;
}

// Size by seeking to the end, then exactly that many bytes into a new working
// copy. -1, with nothing allocated, when any step fails.
int read_stream_to_mem(FILE *fp, work_buffer_t *w) {
    long size = -1;
    if (fseek(fp, 0, SEEK_END) == 0) size = ftell(fp);
    if (size < 0 || fseek(fp, 0, SEEK_SET) != 0) return -1;
    size_t len = static_cast<size_t>(size);
    w->capacity = len + WORK_SLACK;
    w->data = static_cast<char *>(malloc(w->capacity));
    if (w->data == nullptr || fread(w->data, 1, len, fp) != len) {
        work_release(w);
        return -1;
    }
    w->data[len] = '\0';
    w->len = len;
    return 0;
}

// Reads the whole file into a new working copy with WORK_SLACK bytes of room.
// The stream reads through a buffer of ours that is wiped afterwards, since
// the text passing through it holds the private key.
int read_file_to_mem(const char *filename, work_buffer_t *w) {
    FILE *fp = fopen(filename, "rb");
    if (fp == nullptr) return -1;
    char stream_buffer[BUFSIZ];
    setvbuf(fp, stream_buffer, _IOFBF, sizeof(stream_buffer));
    int rc = read_stream_to_mem(fp, w);
    fclose(fp);
    crypto_wipe(stream_buffer, sizeof(stream_buffer));
    return rc;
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

// Makes the rename itself durable; a failure here no longer affects the
// file's content, so it is not reported.
void sync_directory(const std::string &dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)fsync(fd);
    close(fd);
}

// Writes the temporary file in full, synced and with its final attributes.
bool write_temp_file(int fd, const char *buf, size_t size, const struct stat *orig) {
    return take_over_attributes(fd, orig) && write_all(fd, buf, size) && fsync(fd) == 0;
}

// Replaces the file that `filename` names (the target of a symbolic link, not
// the link) by `size` bytes of buf: temporary file in the same directory,
// written, synced, owner-only, then renamed over the target. -1, with the
// original untouched and the temporary file removed, on any failure.
int write_mem_to_file(const char *filename, const char *buf, size_t size) {
    char resolved[PATH_MAX];
    struct stat orig {};
    if (realpath(filename, resolved) == nullptr || stat(resolved, &orig) != 0) return -1;
    std::string target(resolved);
    size_t slash = target.rfind('/');
    std::string dir = target.substr(0, slash == 0 ? 1 : slash);
    std::string tmp = target.substr(0, slash + 1) + "." + target.substr(slash + 1) + ".XXXXXX";

    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    bool ok = write_temp_file(fd, buf, size, &orig);
    ok = close(fd) == 0 && ok;
    if (ok && config_updater_before_rename_hook != nullptr)
        ok = config_updater_before_rename_hook(tmp.c_str()) == 0;
    ok = ok && rename(tmp.c_str(), target.c_str()) == 0;
    if (!ok) {
        unlink(tmp.c_str());
        return -1;
    }
    sync_directory(dir);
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

// The texts that step 9 writes; each is used only when its option is due.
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
            bytes_to_hex(keys.private_key, sizeof(keys.private_key), out->priv_hex,
                         sizeof(out->priv_hex));
        }
    } else {
        hex_decode(g->my_private_key_hex, keys.private_key, sizeof(keys.private_key));
        if (sc_compute_public_key_from_private(keys.private_key, keys.public_key) != SC_OK) {
            printf("Failed to compute public key from private key");
            result = -1;
        }
    }
    if (result == 0)
        bytes_to_hex(keys.public_key, sizeof(keys.public_key), out->pub_hex, sizeof(out->pub_hex));
    crypto_wipe(&keys, sizeof(keys));
    return result;
}

// Which options the file needs.
struct needs_t {
    bool priv;
    bool pub;
    bool node_id;
};

// Steps 8 to 11: read the file back, edit it and replace it.
int rewrite_file(const char *filename, const needs_t &need, const new_values_t &values) {
    work_buffer_t w{};
    if (read_file_to_mem(filename, &w) != 0) {
        printf("Failed to read config file: %s", filename);
        return -1;
    }
    int rc = 0;
    if (need.node_id)
        rc = insert_or_replace_option(&w.data, &w.len, &w.capacity, "my_node_id", values.node_id);
    if (rc == 0 && need.priv)
        rc = insert_or_replace_option(&w.data, &w.len, &w.capacity, "my_private_key",
                                      values.priv_hex);
    if (rc == 0 && (need.priv || need.pub))
        rc =
            insert_or_replace_option(&w.data, &w.len, &w.capacity, "my_public_key", values.pub_hex);
    if (rc == 0) {
        printf("[CONFIG DEBUG] Writing updated config file, work_len=%zu\n", w.len);
        rc = write_mem_to_file(filename, w.data, w.len);
        if (rc != 0)
            printf("Failed to write updated config file: %s", filename);
        else
            printf("[CONFIG DEBUG] Successfully updated config file: %s\n", filename);
    }
    work_release(&w);
    return rc;
}

} // namespace

int config_ensure_keys_and_node_id(const char *filename) {
    if (filename == nullptr) return -1;
    krel_config *cfg = parse_config(filename);
    if (cfg == nullptr) {
        printf("[CONFIG ERROR] Failed to parse config: %s\n", filename);
        return -1;
    }
    const global_config *g = &cfg->global;
    printf("[CONFIG DEBUG] Checking config - priv_key_len=%zu, pub_key='%s' (len=%zu), "
           "node_id=%llu\n",
           strlen(g->my_private_key_hex), g->my_public_key_hex, strlen(g->my_public_key_hex),
           static_cast<unsigned long long>(g->my_node_id));
    needs_t need{!is_valid_priv_key(g), !is_valid_pub_key(g), !is_valid_node_id(g)};
    printf("[CONFIG DEBUG] Validation results - need_priv_key=%d, need_pub_key=%d, "
           "need_node_id=%d\n",
           need.priv, need.pub, need.node_id);
    if (!need.priv && !need.pub && !need.node_id) {
        free_config(cfg);
        return 0;
    }

    new_values_t values{};
    int rc = 0;
    if (need.priv || need.pub) rc = make_keys(g, need.priv, &values);
    uint64_t node_id = 0;
    if (rc == 0 && need.node_id) {
        rc = draw_node_id(&node_id);
        snprintf(values.node_id, sizeof(values.node_id), "%llx",
                 static_cast<unsigned long long>(node_id));
    }
    free_config(cfg);
    if (rc == 0) rc = rewrite_file(filename, need, values);
    crypto_wipe(&values, sizeof(values));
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
    if (hex_str == nullptr) return;
    if (bytes == nullptr || hex_len == 0 || len > (hex_len - 1) / 2) {
        if (hex_len != 0) hex_str[0] = '\0';
        return;
    }
    static constexpr char DIGITS[] = "0123456789abcdef";
    for (size_t i = 0; i < len; ++i) {
        hex_str[2 * i] = DIGITS[bytes[i] >> 4];
        hex_str[2 * i + 1] = DIGITS[bytes[i] & 0x0F];
    }
    hex_str[2 * len] = '\0';
}
