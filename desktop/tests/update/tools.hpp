#pragma once
// Runs the real tools the update tests make their fixtures with (minisign, tar, gzip), never
// through a shell. A tool that is missing fails the test: scripts/setup installs them.
#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvane/testing/files.hpp"

extern char** environ;

namespace norvane::testing {

// Runs `args` (args[0] looked up in PATH) in `cwd`; true when it exits with status 0.
inline bool run_tool(const std::vector<std::string>& args, const std::filesystem::path& cwd = {}) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << args[0] << " cannot be started: " << std::strerror(rc);
    return false;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A minisign key pair without a password, made by Debian's minisign.
struct MinisignKey {
  std::filesystem::path pub;
  std::filesystem::path sec;
};

inline MinisignKey make_key(const std::filesystem::path& dir, const std::string& name) {
  MinisignKey k{dir / (name + ".pub"), dir / (name + ".key")};
  EXPECT_TRUE(run_tool({"minisign", "-G", "-W", "-p", k.pub.string(), "-s", k.sec.string()}));
  return k;
}

// Signs `file` into `file`.minisig: prehashed ("ED", minisign's default) or legacy ("Ed"). An
// empty comment leaves minisign's default one ("timestamp:…\tfile:…").
inline std::filesystem::path sign(const MinisignKey& k, const std::filesystem::path& file, bool legacy,
                                  const std::string& trusted_comment = "norvane test") {
  std::filesystem::path sig = file.string() + ".minisig";
  std::vector<std::string> args = {"minisign", "-S", "-s", k.sec.string(), "-m", file.string(), "-x", sig.string()};
  if (!trusted_comment.empty()) args.insert(args.end(), {"-t", trusted_comment});
  if (legacy) args.insert(args.begin() + 2, "-l");
  EXPECT_TRUE(run_tool(args));
  return sig;
}

#if defined(__x86_64__)
inline constexpr uint16_t kThisMachine = EM_X86_64, kOtherMachine = EM_AARCH64;
#elif defined(__aarch64__)
inline constexpr uint16_t kThisMachine = EM_AARCH64, kOtherMachine = EM_X86_64;
#endif

// A program file as far as the updater looks at it: the ELF header of an executable for
// `machine` (this one by default), then `text`, which tells the programs apart.
inline std::string elf_program(const std::string& text, uint16_t machine = kThisMachine) {
  Elf64_Ehdr h{};
  std::memcpy(h.e_ident, ELFMAG, SELFMAG);
  h.e_ident[EI_CLASS] = ELFCLASS64;
  h.e_ident[EI_DATA] = ELFDATA2LSB;
  h.e_ident[EI_VERSION] = EV_CURRENT;
  h.e_type = ET_DYN;
  h.e_machine = machine;
  h.e_version = EV_CURRENT;
  h.e_ehsize = sizeof h;
  return std::string(reinterpret_cast<const char*>(&h), sizeof h) + text;
}

}  // namespace norvane::testing
