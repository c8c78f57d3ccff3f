// Every command that takes a path, given paths that must not be used: a NUL
// inside, a symbolic link, a FIFO, a device. Each is refused with its text
// and nothing changes on disk.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <utility>
#include <vector>
#include <string>

#include "app/commands/all.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "tests/app/state_fixture.hpp"
#include "util/json.hpp"

namespace vorn::app {
namespace {

namespace fs = std::filesystem;
using util::json::Json;
using Outcome = Reply::Outcome;

enum class Special { nul, symlink, fifo, device };

std::string special_name(Special special) {
  switch (special) {
    case Special::nul: return "nul";
    case Special::symlink: return "symlink";
    case Special::fifo: return "fifo";
    case Special::device: return "device";
  }
  return "";
}

// Each entry of the folder with its kind and content, to compare before and after.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> seen;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    std::string facts = std::to_string(st.st_mode) + ":";
    if (S_ISREG(st.st_mode)) facts += testing::read_text(entry.path());
    if (S_ISLNK(st.st_mode)) facts += fs::read_symlink(entry.path()).string();
    seen[entry.path().string()] = facts;
  }
  return seen;
}

class PathSafety : public testing::StateTest {
 protected:
  void SetUp() override {
    state_ = open();
    dispatcher_.emplace(commands::all(), CommandContext{state_});
    files_ = root_ / "files";
    fs::create_directories(files_);
    testing::write_text(victim(), "the victim's own text\n");
  }

  fs::path victim() const { return files_ / "victim.txt"; }

  // A path naming the special entry, made in the files folder (empty when
  // this run cannot make it). An input link points at a FIFO, an output link
  // at the victim.
  std::string make(Special special, const std::string& name, bool output) {
    const fs::path at = files_ / name;
    switch (special) {
      case Special::nul: return victim().string() + std::string(1, '\0') + ".x";
      case Special::symlink:
        if (output) {
          fs::create_symlink(victim(), at);
        } else {
          ::mkfifo((files_ / (name + ".fifo")).c_str(), 0644);
          fs::create_symlink(files_ / (name + ".fifo"), at);
        }
        return at.string();
      case Special::fifo: ::mkfifo(at.c_str(), 0644); return at.string();
      case Special::device:
        if (::geteuid() != 0 || ::mknod(at.c_str(), S_IFCHR | 0644, makedev(1, 3)) != 0) return "";
        return at.string();
    }
    return "";
  }

  Reply call(const std::string& command, const Json& args) { return dispatcher_->invoke_sync(command, args.dump()); }

  // The kind and message of a refusal.
  static std::pair<std::string, std::string> refusal(const Reply& reply) {
    if (reply.outcome != Outcome::rejected) return {"(not refused)", reply.body};
    const Json error = Json::parse(reply.body);
    return {error["kind"], error["message"]};
  }

  std::shared_ptr<AppState> state_;
  std::optional<Dispatcher> dispatcher_;
  fs::path files_;
};

struct Case {
  std::string command;
  // The arguments, given the special path and a regular file beside it.
  std::function<Json(const std::string& special, const std::string& regular)> args;
  bool output;       // the special path is where the command writes
  std::string name;  // the special entry's name (an output's sibling for file_sign)
};

const Case CASES[] = {
    {"file_encrypt", [](auto& p, auto&) { return Json{{"recipient", "alice"}, {"path", p}}; }, false, "in"},
    {"file_decrypt", [](auto& p, auto&) { return Json{{"path", p}}; }, false, "in"},
    {"file_sign", [](auto& p, auto&) { return Json{{"signer", "alice"}, {"path", p}}; }, false, "in"},
    {"file_verify", [](auto& p, auto&) { return Json{{"path", p}}; }, false, "in"},
    {"file_verify", [](auto& p, auto& r) { return Json{{"path", r}, {"signaturePath", p}}; }, false, "in"},
    {"checksums_create", [](auto& p, auto&) { return Json{{"paths", {p}}}; }, false, "in"},
    {"checksums_verify", [](auto& p, auto&) { return Json{{"path", p}}; }, false, "in"},
    {"vault_import", [](auto& p, auto&) { return Json{{"path", p}, {"passphrase", "a long passphrase"}}; }, false, "in"},
    {"vault_export", [](auto& p, auto&) { return Json{{"path", p}, {"passphrase", "a long passphrase"}}; }, true, "out"},
    {"checksums_create", [](auto& p, auto& r) { return Json{{"paths", {r}}, {"outputPath", p}}; }, true, "out"},
    // The signature goes beside the file: victim.txt.bnsig is the output.
    {"file_sign", [](auto&, auto& r) { return Json{{"signer", "alice"}, {"path", r}}; }, true, "victim.txt.bnsig"},
    {"file_decrypt", [](auto& p, auto& r) { return Json{{"path", r}, {"outputDir", p}}; }, true, ""},
    {"chat_export", [](auto& p, auto&) { return Json{{"name", "bob"}, {"path", p}}; }, true, "out"},
};

TEST_F(PathSafety, EveryPathCommandRefusesNulLinksFifosAndDevices) {
  for (const Case& c : CASES) {
    for (const Special special : {Special::nul, Special::symlink, Special::fifo, Special::device}) {
      // outputDir only takes the NUL case: a folder path is never written over.
      if (c.name.empty() && special != Special::nul) continue;
      // The signature's name comes from the file's, which holds no NUL here.
      if (c.name.ends_with(".bnsig") && special == Special::nul) continue;
      SCOPED_TRACE(c.command + " " + special_name(special) + (c.output ? " as output" : " as input"));
      fs::remove_all(files_);
      fs::create_directories(files_);
      testing::write_text(victim(), "the victim's own text\n");
      const std::string path = make(special, c.name.empty() ? "out" : c.name, c.output);
      if (path.empty()) continue;  // a device needs root
      const auto before = snapshot(files_);

      const auto [kind, message] = refusal(call(c.command, c.args(path, victim().string())));

      EXPECT_EQ(kind, "invalid_input") << message;
      if (special == Special::nul) {
        EXPECT_EQ(message, "The path `" + victim().string() + "\\0.x` holds a NUL character, which no file name can hold.");
      } else if (c.output) {
        EXPECT_EQ(message, "`" + path + "` exists and is not a regular file (a link, a folder, a FIFO or a device), so "
                           "Vorn won't write over it; choose another name.");
      } else {
        EXPECT_EQ(message, "`" + path + "` is not a regular file; Vorn reads only regular files.");
      }
      EXPECT_EQ(snapshot(files_), before);
    }
  }
}

// A relative path would name a file in whatever folder the process was
// started from: every path a command takes is refused unless absolute, and
// nothing is written there.
TEST_F(PathSafety, EveryPathCommandRefusesARelativePath) {
  const fs::path started_in = fs::current_path();
  const fs::path here = root_ / "here";
  fs::create_directories(here);
  fs::current_path(here);
  testing::write_text(here / "relative.txt", "a file in the current folder\n");
  const std::string regular = victim().string();
  std::vector<Case> cases(std::begin(CASES), std::end(CASES));
  // A file to send is read only after the refusals of sending; its path is
  // checked before them.
  cases.push_back({"chat_send_file", [](auto& p, auto&) { return Json{{"from", "alice"}, {"to", "bob"}, {"path", p}}; },
                   false, "in"});
  for (const std::string relative : {"relative.txt", " ", "", "./relative.txt", "../files/victim.txt", "~/x"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.command + " `" + relative + "`" + (c.output ? " as output" : " as input"));
      // The signature's place follows from the file's, checked as an input.
      if (c.name.ends_with(".bnsig")) continue;
      const auto before = snapshot(here);
      const auto [kind, message] = refusal(call(c.command, c.args(relative, regular)));
      EXPECT_EQ(kind, "invalid_input") << message;
      EXPECT_EQ(message, "The path `" + relative +
                             "` is not absolute; Vorn takes only full paths, starting at the root folder.");
      EXPECT_EQ(snapshot(here), before);
    }
  }
  // A relative output beside absolute inputs is refused before anything is read.
  const auto [kind, message] =
      refusal(call("checksums_create", Json{{"paths", {regular}}, {"outputPath", "sums.b3sums"}}));
  EXPECT_EQ(message, "The path `sums.b3sums` is not absolute; Vorn takes only full paths, starting at the root folder.");
  fs::current_path(started_in);
  EXPECT_FALSE(fs::exists(here / "sums.b3sums"));
}

// More imports of a FIFO nobody writes to than the dispatcher has threads:
// each answers at once, and a command started after them still answers.
TEST_F(PathSafety, ImportOfAFifoAnswersAtOnceWhileOtherCommandsAnswer) {
  const fs::path fifo = files_ / "backup.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string import = Json{{"path", fifo.string()}, {"passphrase", "a long passphrase"}}.dump();
  std::vector<std::future<Reply>> imports;
  for (std::size_t i = 0; i < Dispatcher::COMMAND_POOL_THREADS + 6; ++i) {
    imports.push_back(dispatcher_->invoke("vault_import", import));
  }
  auto status = dispatcher_->invoke("lock_status", "{}");
  // Guards against a hang, not a measure of speed.
  ASSERT_EQ(status.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(status.get().body, R"({"state":"off","after_minutes":0})");
  for (auto& answer : imports) {
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(refusal(answer.get()),
              std::make_pair(std::string("invalid_input"),
                             "`" + fifo.string() + "` is not a regular file; Vorn reads only regular files."));
  }
}

TEST_F(PathSafety, ALongPathIsCutInTheError) {
  const std::string path = (files_ / std::string(10 * 1024 * 1024, 'a')).string();
  const auto [kind, message] = refusal(call("checksums_verify", Json{{"path", path}}));
  EXPECT_EQ(kind, "file_io");
  // The path's first 200 characters and "…".
  const std::string shown = (files_ / std::string(200 - files_.string().size() - 1, 'a')).string() + "\u2026";
  EXPECT_EQ(message, "cannot read " + shown + ": File name too long");
}

// Under the usual umask the app's own folders and private files are the
// user's alone.
TEST_F(PathSafety, TheAppsFoldersAndPrivateFilesAreTheUsersAlone) {
  const mode_t old_umask = ::umask(022);
  const Json node{{"url", "http://127.0.0.1:6002"}, {"mainchain_url", "http://127.0.0.1:50051"},
                  {"auth_kind", "none"}, {"username", ""}, {"timeout_secs", 10u}};
  Json update = Json::object();
  update["node"] = node;
  update["secret"] = nullptr;
  Json args = Json::object();
  args["update"] = update;
  const Reply saved = call("save_settings", args);
  EXPECT_TRUE(saved.resolved()) << saved.body;
  (void)call("label_identity", Json{{"name", "alice"}});
  const fs::path backup = files_ / "vorn.backup";
  const Reply exported = call("vault_export", Json{{"path", backup.string()}, {"passphrase", "a long passphrase"}});
  EXPECT_TRUE(exported.resolved()) << exported.body;
  ::umask(old_umask);

  std::size_t files = 0;
  for (const fs::path& folder : {config_dir(), data_dir()}) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) continue;  // nothing was stored there
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
      if (S_ISDIR(st.st_mode)) {
        EXPECT_EQ(st.st_mode & 0777, 0700u) << entry.path();
      } else {
        ++files;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
      }
    }
  }
  EXPECT_GE(files, 1u);  // settings.json at least
  struct stat st {};
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace vorn::app
