/*
 * Keeps each proxy's user name and password in a credential store and moves them between there and
 * memory as a small JSON text. Saving goes through encode_proxy_credential to the backend's write;
 * loading goes from the backend's read through CredentialReader and then the length, character and
 * size checks. Rules that depend on the proxy's mode run only in validate_proxy_credential, so a
 * caller validates before it saves. The backend pointer is the shared state here: while it is
 * null, the platform's store serves the calls.
 */
#include "proxies/proxy_credentials.hpp"

#include <atomic>

#include "base/text.hpp"
#include "cloud_account/account_workspace.hpp"
#include "proxies/proxy_store.hpp"

namespace dovevid::proxies {
namespace pf = dovevid::platform;

namespace {

// ----- Backend -----

std::expected<std::optional<std::string>, pf::CredentialError> platform_read(const std::string& s, const std::string& a) {
  return pf::read_credential(s, a);
}
std::expected<void, pf::CredentialError> platform_write(const std::string& s, const std::string& a, const std::string& v) {
  return pf::write_credential(s, a, v);
}
std::expected<bool, pf::CredentialError> platform_remove(const std::string& s, const std::string& a) {
  return pf::delete_credential(s, a);
}
const ProxyCredentialBackend kPlatformBackend{&platform_read, &platform_write, &platform_remove};
std::atomic<const ProxyCredentialBackend*> g_backend{nullptr};
const ProxyCredentialBackend& backend() {
  // Loaded once into a local, so the null test and the use see the same pointer even if another
  // thread swaps the backend in between.
  auto* b = g_backend.load();
  return b ? *b : kPlatformBackend;
}

// Read, write and delete all name their entry through this one function; if they differed, a
// stored credential could not be found again.
std::string entry_account(std::string_view proxy_id) { return cloud_account::account_scoped_name(proxy_id); }

// An unavailable store gets its own wording whatever the operation was; for other kinds the
// caller's text leads. The detail follows in both cases.
std::string store_error(const pf::CredentialError& error, std::string_view otherwise) {
  if (error.kind == pf::CredentialErrorKind::Unavailable) return "无法访问系统凭据库：" + error.detail;
  return std::string(otherwise) + error.detail;
}

// `max` counts bytes, not characters: 200 two-byte letters are 400 bytes and exceed a limit of
// 256.
bool credential_text_ok(std::string_view text, std::size_t max) {
  return !text.empty() && text.size() <= max && is_valid_utf8(text) && !has_control_characters(text);
}

// ----- The compact JSON of the pair -----

std::size_t escaped_size(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') n += 2;
    else if (c < 0x20) n += 6;
    else n += 1;
  }
  return n;
}

void append_escaped(SecretText& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out.append(std::string_view(u, 6));
        } else {
          // Bytes from 0x80 up pass unchanged, so UTF-8 sequences stay whole.
          out.append(static_cast<char>(c));
        }
    }
  }
}

// A small reader for the stored pair, so that the secret never passes through a general JSON parser's growing
// buffers: strings are decoded straight into reserved secret buffers.
class CredentialReader {
 public:
  explicit CredentialReader(std::string_view text) : s_(text) {}

  // Picks the form by the first character after white space: an object with named members or an
  // array of two strings. On false, `out` may already hold one half of the pair and must be
  // dropped.
  bool read(ProxyCredential& out) {
    space();
    if (peek() == '{') return object(out);
    if (peek() == '[') return array(out);
    return false;
  }

 private:
  // The end of the text reads as a zero byte, so callers can test for a character without a bounds
  // check of their own.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  void space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  // Only white space may follow the pair; both forms finish with this test.
  bool at_end() {
    space();
    return pos_ == s_.size();
  }

  // Reads four hex digits in either case, or gives -1 when fewer remain or one is not a digit.
  // `00e9` gives 0xE9.
  int hex4() {
    if (pos_ + 4 > s_.size()) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return -1;
    }
    return v;
  }

  // A JSON string into `out` (null: skipped).
  bool string(SecretText* out) {
    if (!eat('"')) return false;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return true;
      // JSON demands escapes for control characters, so a raw one makes the whole text invalid.
      if (c < 0x20) return false;
      if (c != '\\') {
        if (out && !out->append(static_cast<char>(c))) return false;
        continue;
      }
      if (pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      char32_t cp = 0;
      switch (e) {
        case '"': cp = '"'; break;
        case '\\': cp = '\\'; break;
        case '/': cp = '/'; break;
        case 'b': cp = '\b'; break;
        case 'f': cp = '\f'; break;
        case 'n': cp = '\n'; break;
        case 'r': cp = '\r'; break;
        case 't': cp = '\t'; break;
        case 'u': {
          int hi = hex4();
          // A low surrogate cannot come first; hex4's -1 is caught here as well.
          if (hi < 0 || (hi >= 0xDC00 && hi <= 0xDFFF)) return false;
          cp = static_cast<char32_t>(hi);
          if (hi >= 0xD800 && hi <= 0xDBFF) {
            if (!eat('\\') || !eat('u')) return false;
            int lo = hex4();
            // The lower bound also refuses the -1 of a failed hex4.
            if (lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((static_cast<char32_t>(hi) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
          }
          break;
        }
        default: return false;
      }
      // Encodes the code point as UTF-8 in one to four bytes: 0xE9 becomes C3 A9, and 0x1F600
      // becomes F0 9F 98 80.
      if (out) {
        char buffer[4];
        std::size_t n = 0;
        if (cp < 0x80) buffer[n++] = static_cast<char>(cp);
        else if (cp < 0x800) buffer[n++] = static_cast<char>(0xC0 | (cp >> 6)), buffer[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        else if (cp < 0x10000)
          buffer[n++] = static_cast<char>(0xE0 | (cp >> 12)), buffer[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
          buffer[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        else
          buffer[n++] = static_cast<char>(0xF0 | (cp >> 18)), buffer[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
          buffer[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), buffer[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        bool appended = out->append(std::string_view(buffer, n));
        // The scratch bytes are part of a secret, so they are cleared before the result of the
        // append is looked at and may cause a return.
        explicit_bzero(buffer, sizeof buffer);
        if (!appended) return false;
      }
    }
    return false;
  }

  // Moves past a number without keeping its value, since numbers occur only in skipped members. A
  // digit is required at the start, after a point and after an exponent.
  bool number() {
    std::size_t start = pos_;
    eat('-');
    if (!std::isdigit(static_cast<unsigned char>(peek()))) return false;
    while (std::isdigit(static_cast<unsigned char>(peek()))) ++pos_;
    if (eat('.')) {
      if (!std::isdigit(static_cast<unsigned char>(peek()))) return false;
      while (std::isdigit(static_cast<unsigned char>(peek()))) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!std::isdigit(static_cast<unsigned char>(peek()))) return false;
      while (std::isdigit(static_cast<unsigned char>(peek()))) ++pos_;
    }
    return pos_ > start;
  }

  // Matches only the word itself. Letters glued on, as in `truex`, are refused by the caller,
  // which then finds neither a comma nor a closing bracket.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Steps over an unknown member's value while still checking its syntax, decoding nothing into
  // memory.
  bool skip_value(int depth) {
    // Each nested value is one level of recursion, so the limit keeps deeply nested text from
    // exhausting the stack.
    if (depth > 64) return false;
    space();
    char c = peek();
    if (c == '"') return string(nullptr);
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      ++pos_;
      space();
      // An empty container ends here; after a comma the loop demands another value, so `[1,]` is
      // refused.
      if (eat(close)) return true;
      while (true) {
        if (c == '{') {
          space();
          if (!string(nullptr)) return false;
          space();
          if (!eat(':')) return false;
        }
        if (!skip_value(depth + 1)) return false;
        space();
        if (eat(close)) return true;
        if (!eat(',')) return false;
      }
    }
    return number();
  }

  bool object(ProxyCredential& out) {
    ++pos_;
    bool have_user = false, have_password = false;
    space();
    if (!eat('}')) {
      while (true) {
        space();
        SecretText key(s_.size());
        if (!string(&key)) return false;
        space();
        if (!eat(':')) return false;
        space();
        // The key is compared after decoding, so a name written with escapes still matches.
        if (key.view() == "username" || key.view() == "password") {
          bool& have = key.view() == "username" ? have_user : have_password;
          SecretText& target = key.view() == "username" ? out.username : out.password;
          // A repeated user name or password is refused, so it is never ambiguous which one
          // counts.
          if (have) return false;
          have = true;
          target = SecretText(s_.size());
          if (!string(&target)) return false;
        } else if (!skip_value(1)) {
          return false;
        }
        space();
        if (eat('}')) break;
        if (!eat(',')) return false;
      }
    }
    // Members may come in any order, so completeness can be judged only after the closing brace.
    return have_user && have_password && at_end();
  }

  // The array form goes by position: user name first, password second, and nothing after them.
  bool array(ProxyCredential& out) {
    ++pos_;
    space();
    out.username = SecretText(s_.size());
    if (!string(&out.username)) return false;
    space();
    if (!eat(',')) return false;
    space();
    out.password = SecretText(s_.size());
    if (!string(&out.password)) return false;
    space();
    return eat(']') && at_end();
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

// The pointer is stored, not the table, so `b` must outlive its use; null brings back the
// platform's store.
void set_proxy_credential_backend_for_tests(const ProxyCredentialBackend* b) { g_backend.store(b); }

Result<SecretText> encode_proxy_credential(std::string_view username, std::string_view password) {
  if (!is_valid_utf8(username) || !is_valid_utf8(password)) return fail("无法生成代理凭据");
  // The exact final size: the frame without values, plus both values as they will look after
  // escaping.
  SecretText out(std::string_view(R"({"username":"","password":""})").size() + escaped_size(username) +
                 escaped_size(password));
  out.append(R"({"username":")");
  append_escaped(out, username);
  out.append(R"(","password":")");
  append_escaped(out, password);
  out.append(R"("})");
  // The limit applies to the escaped text, frame included. The frame takes 29 units, which leaves
  // 1251 for both values.
  auto units = utf16_length(out.view());
  if (!units || *units > 1280) return fail("代理账号与密码组合超过系统凭据存储上限");
  return out;
}

Result<ProxyCredential> parse_proxy_credential(std::string_view text) {
  if (!is_valid_utf8(text)) return fail("系统凭据库中的代理凭据格式无效");
  ProxyCredential credential;
  // The reader keeps only a view of `text`, while the decoded values are copies in secret memory
  // that outlive it.
  CredentialReader reader(text);
  if (!reader.read(credential)) return fail("系统凭据库中的代理凭据格式无效");
  return credential;
}

// The length and character checks come first, so their general message wins over those tied to a
// mode.
Status validate_proxy_credential(std::string_view mode, std::string_view username, std::string_view password) {
  if (!credential_text_ok(username, 256)) return fail("代理账号或密码无效");
  if (!credential_text_ok(password, 2048)) return fail("代理账号或密码无效");
  // HTTP basic authentication joins the two with a colon and splits at the first one, so a colon
  // in the name would move part of it into the password.
  if ((mode == "http" || mode == "https") && username.find(':') != std::string_view::npos)
    return fail("HTTP 代理用户名不能包含冒号");
  // SOCKS5 sends each length in a single byte, hence 255, although the general check lets a name
  // have 256.
  if (mode == "socks5" && (username.size() > 255 || password.size() > 255))
    return fail("SOCKS5 用户名和密码必须分别不超过 255 字节");
  // Applies the combined limit: a password of 2048 plain letters passes its own check but fails
  // here.
  TRY(encode_proxy_credential(username, password));  // the text it built is wiped as it goes
  return ok();
}

// Three outcomes: an error, an empty optional when the store has no entry, or the pair. Without
// the record's mode, its rules cannot be checked here.
Result<std::optional<ProxyCredential>> read_proxy_credential(std::string_view proxy_id) {
  auto read = backend().read(std::string(kProxyCredentialService), entry_account(proxy_id));
  if (!read) return fail(store_error(read.error(), "无法读取代理凭据："));
  if (!*read) return std::optional<ProxyCredential>{};
  std::string& secret = **read;
  auto parsed = parse_proxy_credential(secret);
  // Wiped before the parse result is examined, so the failure return leaves no plain copy behind.
  wipe_string(secret);
  if (!parsed) return fail(parsed.error());
  if (!credential_text_ok(parsed->username.view(), 256) || !credential_text_ok(parsed->password.view(), 2048))
    return fail("系统凭据库中的代理凭据内容无效");
  // Encoding again measures only the pair; skipped members or extra white space in the stored text
  // do not count.
  if (!encode_proxy_credential(parsed->username.view(), parsed->password.view()))
    return fail("系统凭据库中的代理凭据体积无效");
  return std::optional<ProxyCredential>(std::move(*parsed));
}

// Checks only encoding and combined size, so callers run validate_proxy_credential first.
Status store_proxy_credential(std::string_view proxy_id, std::string_view username, std::string_view password) {
  SecretText text = TRY(encode_proxy_credential(username, password));
  // The store's interface takes a plain string; that one copy is wiped as soon as the call returns.
  std::string plain(text.view());
  auto written = backend().write(std::string(kProxyCredentialService), entry_account(proxy_id), plain);
  // Comes before the error check so that a failed write wipes the copy too.
  wipe_string(plain);
  if (!written) return fail(store_error(written.error(), "无法保存代理凭据："));
  return ok();
}

Status delete_proxy_credential(std::string_view proxy_id) {
  // The bool inside a successful result is not looked at; only an error makes the deletion fail.
  auto removed = backend().remove(std::string(kProxyCredentialService), entry_account(proxy_id));
  if (!removed) return fail(store_error(removed.error(), "无法删除代理凭据："));
  return ok();
}

Status restore_proxy_credential(std::string_view proxy_id, const std::optional<ProxyCredential>& previous) {
  // No earlier credential means the entry was new, so undoing it is a deletion.
  if (!previous) return delete_proxy_credential(proxy_id);
  return store_proxy_credential(proxy_id, previous->username.view(), previous->password.view());
}

Result<std::optional<ProxyCredential>> load_proxy_credential_for_record(const ProxyRecord& record) {
  if (!record.has_authentication) return std::optional<ProxyCredential>{};
  auto credential = TRY(read_proxy_credential(record.id));
  // A missing entry is not an error here, so callers can tell it apart from an unusable one.
  if (!credential) return credential;
  TRY(validate_proxy_credential(record.proxy_mode, credential->username.view(), credential->password.view()));
  return credential;
}

ProxyCredentialCounts count_proxy_credentials(const std::vector<ProxyRecord>& records) {
  ProxyCredentialCounts counts;
  for (const ProxyRecord& r : records) {
    if (!r.has_authentication) continue;
    // Records without authentication are left out, so total equals present + missing + invalid.
    ++counts.total;
    auto loaded = load_proxy_credential_for_record(r);
    // Any error lands here, including a store that could not be reached.
    if (!loaded) ++counts.invalid;
    else if (*loaded) ++counts.present;
    else ++counts.missing;
  }
  return counts;
}

Result<ProxyCredentialCounts> count_proxy_credential_health(const std::filesystem::path& workspace) {
  // The guard lives until the function returns, so the lock covers both the reading of the records
  // and the counting.
  auto guard = TRY(lock_proxy_metadata());
  auto records = TRY(read_proxy_store(workspace));
  return count_proxy_credentials(records);
}

}  // namespace dovevid::proxies
