// MIME type sent with an upload.
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "norvane/core/queue.hpp"

namespace norvane::core {

std::string content_type_for(std::string_view local_path) {
  static constexpr std::string_view kDefault = "application/octet-stream";
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {"pdf", "application/pdf"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"zip", "application/zip"},
      {"md", "text/markdown"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
      {"json", "application/json"},
  }};

  // The text after the last '.' of the whole path, or the whole path when it holds none; a dot
  // inside a folder name therefore yields a candidate with a '/' that matches nothing.
  size_t dot = local_path.rfind('.');
  std::string_view candidate = dot == std::string_view::npos ? local_path : local_path.substr(dot + 1);
  if (candidate.empty()) return std::string(kDefault);
  std::string lowered(candidate);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [ext, type] : kTypes) {
    if (lowered == ext) return std::string(type);
  }
  return std::string(kDefault);
}

}  // namespace norvane::core
