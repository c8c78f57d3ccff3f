#pragma once

// A hub in a scratch folder for the hub's fuzz targets, removed when the
// target ends. Its node is an address on loopback where nothing listens, so
// every check that asks the node fails at once and nothing leaves the machine.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "hub/hub.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace vorn::fuzz {

struct ScratchHub {
  std::filesystem::path root;
  std::shared_ptr<vorn::hub::Hub> hub;

  // `name` tells the scratch folders of the targets apart.
  explicit ScratchHub(const std::string& name) {
    root = std::filesystem::temp_directory_path() / ("vorn-fuzz-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    auto node = bitnames::ClientConfig::create("http://127.0.0.1:1/");
    VORN_FUZZ_CHECK(node);
    node->timeout = std::chrono::milliseconds(200);
    vorn::hub::Config config{.node = *node};
    config.data_dir = root;
    config.hub_name = "fuzz";
    auto opened = vorn::hub::Hub::open(std::move(config), [] { return HUB_NOW_MS; });
    VORN_FUZZ_CHECK(opened);
    hub = std::move(*opened);
  }
  ~ScratchHub() {
    hub.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  ScratchHub(const ScratchHub&) = delete;
  ScratchHub& operator=(const ScratchHub&) = delete;
};

}  // namespace vorn::fuzz
