// Strict JSON reader on objects with many keys: time per key for a small and a ten times larger
// object (a reader linear in the number of keys keeps the ratio near 1; the quadratic one it
// replaces gave about 10), with nlohmann-json's own parser (std::map objects) on the same texts as the reference.
//
//   json_parse_bench [keys]     (default 40000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "norvane/core/json.hpp"

namespace {

std::string object_with(size_t keys) {
  std::string s = "{";
  for (size_t i = 0; i < keys; ++i) {
    if (i) s += ',';
    s += "\"key-" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return s + "}";
}

template <typename F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t big = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 40000;
  const size_t small = big / 10 ? big / 10 : 1;
  const std::string small_text = object_with(small), big_text = object_with(big);

  auto strict = [](const std::string& t) {
    auto d = norvane::json::parse(t);
    if (!d.ok()) std::abort();
  };
  auto reference = [](const std::string& t) {
    nlohmann::json v = nlohmann::json::parse(t);
    if (v.size() == 0) std::abort();
  };

  const double s_small = seconds([&] { strict(small_text); }) / static_cast<double>(small);
  const double s_big = seconds([&] { strict(big_text); }) / static_cast<double>(big);
  const double r_big = seconds([&] { reference(big_text); }) / static_cast<double>(big);
  std::printf("strict reader: %.3f us/key at %zu keys, %.3f us/key at %zu keys (ratio %.2f; linear ~1)\n",
              s_small * 1e6, small, s_big * 1e6, big, s_big / s_small);
  std::printf("nlohmann json, std::map objects (no duplicate check): %.3f us/key at %zu keys; strict/reference %.2f\n",
              r_big * 1e6, big, s_big / r_big);
  return 0;
}
