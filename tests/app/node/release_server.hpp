#pragma once

// A release server on 127.0.0.1 for the node installation tests: it serves
// the fake node program at the release path of this machine's target, and
// release settings that point at it with the program's real digest.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/node/node_setup.hpp"
#include "app/state/settings.hpp"
#include "tests/app/temp_files.hpp"
#include "tests/support/scripted_http_server.hpp"

namespace vorn::app::testing {

// The fake node program, built beside the suites.
inline std::filesystem::path fake_node_program() { return VORN_BINARY_DIR "/tests/support/fake-bitnames-node"; }

inline const std::string& fake_node_bytes() {
  static const std::string bytes = read_whole(fake_node_program());
  return bytes;
}

// The release path of the target's file on the server.
inline std::string release_path(const node_setup::Target& target) {
  return node_setup::download_url("", target);
}

// Release settings with the base at `server` and the program's digest for
// the current target.
inline settings::NodeReleaseSettings release_at(const test::ScriptedHttpServer& server) {
  settings::NodeReleaseSettings release;
  release.base_url = server.url();
  if (const auto target = node_setup::current_target()) {
    release.sha256[std::string(target->asset)] = node_setup::sha256_hex(util::as_bytes(fake_node_bytes()));
  }
  return release;
}

// Serves the fake node program at the current target's release path, 404
// elsewhere.
inline void serve_fake_node(test::ScriptedHttpServer& server, bool chunked = false) {
  const auto target = node_setup::current_target();
  ASSERT_TRUE(target) << "no release target for this machine";
  const std::string path = release_path(*target);
  server.set_handler([path, chunked](const test::HttpRequest& request) {
    test::HttpReply reply;
    if (request.path != path) {
      reply.status = 404;
      reply.body = "not here";
      reply.content_type = "text/plain";
      return reply;
    }
    reply.body = fake_node_bytes();
    reply.content_type = "application/octet-stream";
    reply.chunked = chunked;
    reply.chunk_size = 64 * 1024;
    return reply;
  });
}

inline mode_t permission_bits(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace vorn::app::testing
