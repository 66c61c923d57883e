#include "norvane/app/module_windows.hpp"

#include <cstdint>

#include "norvane/core/client_config.hpp"
#include "norvane/core/utf8.hpp"
#include "norvane/deployment.hpp"

namespace norvane::app {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

void put_percent(std::string& out, unsigned char b) {
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0x0F];
}

// Characters a parser could read two ways, or that change what the address is when a parser
// drops them silently: the whole text is refused when one of them appears anywhere.
bool ambiguous(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == '\\' || core::is_unicode_space(cp);
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s) {
    if (!(ascii_alnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return false;
  }
  return true;
}

// The host of the build's web application origin ("https://" + host): the one host whose pages a
// module window may show.
std::string approved_host() {
  std::string_view origin = deployment::kWebAppOrigin;
  origin.remove_prefix(origin.find("://") + 3);
  return lower(origin);
}

// Path, query and fragment as written again: non-ASCII bytes and the characters that the
// engine would encode itself are percent-encoded; the rest is kept as given.
std::string reencode_rest(std::string_view rest) {
  std::string out;
  out.reserve(rest.size());
  for (char ch : rest) {
    auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80 || ch == '"' || ch == '<' || ch == '>' || ch == '`' || ch == '{' || ch == '}') {
      put_percent(out, b);
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

const ModuleRow* find_module(std::string_view id) {
  for (const ModuleRow& m : kModules) {
    if (id == m.id) return &m;
  }
  return nullptr;
}

std::string module_window_label(std::string_view module_id) {
  std::string cleaned;
  for (size_t i = 0; i < module_id.size();) {
    core::Utf8Step step = core::decode_utf8_at(module_id, i);
    cleaned += (step.cp && ascii_alnum(*step.cp)) ? static_cast<char>(*step.cp) : '-';
    i += step.len;
  }
  size_t first = cleaned.find_first_not_of('-');
  if (first == std::string::npos) return std::string(kModuleLabelPrefix);
  size_t last = cleaned.find_last_not_of('-');
  return std::string(kModuleLabelPrefix) + cleaned.substr(first, last - first + 1);
}

std::string module_page_address(std::string_view route) {
  std::string path = (route.empty() || route.front() != '/') ? "/" + std::string(route) : std::string(route);
  std::string encoded;
  for (char ch : path) {
    auto b = static_cast<unsigned char>(ch);
    if (ascii_alnum(b) || ch == '-' || ch == '.' || ch == '_' || ch == '~' || ch == '/') {
      encoded += ch;
    } else {
      put_percent(encoded, b);
    }
  }
  return "index.html?pwaPath=" + encoded + "&desktopWindow=1";
}

Result<std::string, std::string> approved_pwa_url(std::string_view url) {
  const auto invalid = [] { return Result<std::string, std::string>(err(std::string(kInvalidPwaUrlText))); };
  const auto unapproved = [] { return Result<std::string, std::string>(err(std::string(kUnapprovedOriginText))); };

  for (size_t i = 0; i < url.size();) {
    core::Utf8Step step = core::decode_utf8_at(url, i);
    if (!step.cp || ambiguous(*step.cp)) return invalid();
    i += step.len;
  }

  // An absolute address starts with its scheme.
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || !valid_scheme(url.substr(0, colon))) return invalid();
  if (lower(url.substr(0, colon)) != "https") return unapproved();
  std::string_view after = url.substr(colon + 1);
  // Only the plain form with its two slashes: forms that some parsers repair ("https:host",
  // "https:///host") are not taken.
  if (after.substr(0, 2) != "//") return invalid();
  after.remove_prefix(2);

  size_t authority_end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, authority_end);
  std::string_view rest = authority_end == std::string_view::npos ? std::string_view() : after.substr(authority_end);
  if (authority.empty()) return invalid();
  if (authority.find('@') != std::string_view::npos) return unapproved();

  std::string_view host = authority;
  size_t port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos && authority.front() != '[') {
    host = authority.substr(0, port_colon);
    std::string_view port = authority.substr(port_colon + 1);
    uint32_t number = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return invalid();
      number = number * 10 + static_cast<uint32_t>(c - '0');
      if (number > 65535) return invalid();
    }
    if (!port.empty() && number != 443) return unapproved();
  }
  if (host.empty()) return invalid();
  if (lower(host) != approved_host()) return unapproved();

  std::string out = "https://" + approved_host();
  if (rest.empty() || rest.front() != '/') out += '/';
  out += reencode_rest(rest);
  return out;
}

Result<Unit, std::string> create_or_focus_module_window(const AppHandle& app, std::string_view module_id,
                                                        std::string_view title, const shell::WindowUrl& address) {
  shell::Windows& windows = app.shell().windows();
  const std::string label = module_window_label(module_id);
  if (windows.exists(label)) {
    // The window keeps the page it shows: only brought forward.
    if (auto shown = windows.show(label); !shown.ok()) return err(std::move(shown).error());
    if (auto focused = windows.focus(label); !focused.ok()) return err(std::move(focused).error());
    return Unit{};
  }
  shell::WindowSpec spec;
  spec.label = label;
  spec.url = address;
  spec.title = std::string(title);
  spec.width = kModuleWindowWidth;
  spec.height = kModuleWindowHeight;
  spec.min_width = kModuleWindowMinWidth;
  spec.min_height = kModuleWindowMinHeight;
  if (auto created = windows.create(spec); !created.ok()) return err(std::move(created).error());
  return Unit{};
}

Result<Unit, std::string> open_module_route(const AppHandle& app, std::string_view module_id, std::string_view title,
                                            std::string_view route) {
  return create_or_focus_module_window(app, module_id, title, shell::WindowUrl::local(module_page_address(route)));
}

Result<Unit, std::string> open_module_window(const AppHandle& app, const ModuleRow& module) {
  // A configuration lock left poisoned by a failed task means the program is in a bad way:
  // no new window then.
  if (AppState* state = app.state()) {
    if (auto lock = state->config.lock(); !lock.ok()) return err(std::move(lock).error());
  }
  return open_module_route(app, module.id, module.title, module.route);
}

void open_module_window_from_menu(const AppHandle& app, const ModuleRow& module) {
  (void)open_module_window(app, module);
}

}  // namespace norvane::app
