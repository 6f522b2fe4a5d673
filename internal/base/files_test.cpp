/*
 * Runs the file functions against a real temporary folder and checks modes, content, error kinds
 * and what is left on disk. FilesTest gives each test its own folder and small helpers; P turns a
 * relative name into a path inside it, and StateFileTest reuses the same set-up for the stricter
 * readers and appenders. Input is prepared with plain streams and system calls, so that a fault in
 * a writer cannot hide one in a reader. Tests that open a FIFO through withoutPartner fail after a
 * wait instead of hanging.
 */
#include "internal/base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "internal/base/clock.h"

namespace ormel::base {
namespace {

namespace fs = std::filesystem;

// A fresh folder under $TMPDIR per test, removed afterwards.
class FilesTest : public ::testing::Test {
 protected:
  // An unset or empty TMPDIR falls back to /tmp. A failed ASSERT here keeps the test body from
  // running and leaves dir_ empty, which TearDown checks before it removes anything.
  void SetUp() override {
    const char* t = std::getenv("TMPDIR");
    auto d = MkdirTemp(t && *t ? t : "/tmp", "files_test-");
    ASSERT_TRUE(d) << d.error().Message();
    dir_ = *d;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string P(const std::string& rel) const { return (fs::path(dir_) / rel).string(); }
  // lstat looks at the entry itself, so a link is not mistaken for its target. The mask drops the
  // file type and keeps the permission bits with setuid, setgid and sticky.
  static mode_t ModeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // The stream is a temporary, flushed and closed at the end of the statement, so the content is
  // there when the caller goes on.
  static void Put(const std::string& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
  }
  // The names come in ListDir's sorted order, so tests can compare them with a literal list.
  std::vector<std::string> Names(const std::string& p) const {
    auto l = ListDir(p);
    EXPECT_TRUE(l) << l.error().Message();
    std::vector<std::string> out;
    if (l)
      for (auto& e : *l) out.push_back(e.name);
    return out;
  }
  std::string dir_;
};

// Runs fn on a thread of its own and waits for it. Nothing opens the FIFO from its other side
// (otherSide: O_RDONLY or O_WRONLY), so an open of it that blocks would wait for good: after a
// minute the test opens that side, so that fn goes on, and fails.
void withoutPartner(const std::string& fifo, int otherSide, const std::function<void()>& fn) {
  // launch::async is required: a deferred task would not start until get, and wait_for would never
  // report it ready.
  auto done = std::async(std::launch::async, fn);
  int partner = -1;
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "an open of " << fifo << " waits for its other side";
    // Held until fn ends, so that a writer let through has a reader and no SIGPIPE.
    partner = ::open(fifo.c_str(), otherSide | O_NONBLOCK | O_CLOEXEC);
  }
  // Waits for fn to end and rethrows what it threw; only then may the partner end be closed.
  done.get();
  if (partner >= 0) ::close(partner);
}

// The umask belongs to the whole process. Restoring it at the end of the scope keeps one round of
// a loop, or a failed ASSERT, from affecting what runs next.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(FilesTest, ModesAreExactWhateverTheUmask) {
  // Mask 0777 is the hardest case: modes passed only to open or mkdir would come out as 0, and
  // nested folders could not even be entered. Mask 0 shows the opposite, that no extra bits
  // appear.
  for (mode_t mask : {mode_t(022), mode_t(077), mode_t(0), mode_t(0777)}) {
    SCOPED_TRACE(fmt::format("umask {:03o}", mask));
    UmaskGuard g(mask);
    const std::string base = P(fmt::format("u{:03o}", mask));
    ASSERT_FALSE(MkdirAll(base + "/a/b/c"));
    EXPECT_EQ(ModeOf(base), 0700u);
    EXPECT_EQ(ModeOf(base + "/a"), 0700u);
    EXPECT_EQ(ModeOf(base + "/a/b/c"), 0700u);

    ASSERT_FALSE(WriteFileAtomic(base + "/atomic.json", "{}"));
    EXPECT_EQ(ModeOf(base + "/atomic.json"), 0600u);
    ASSERT_FALSE(WriteFileInPlace(base + "/inplace.json", "{}"));
    EXPECT_EQ(ModeOf(base + "/inplace.json"), 0600u);

    // Rewriting files that an older version left readable by others makes them private.
    ::chmod((base + "/atomic.json").c_str(), 0644);
    ::chmod((base + "/inplace.json").c_str(), 0644);
    ASSERT_FALSE(WriteFileAtomic(base + "/atomic.json", "{\"a\":1}"));
    ASSERT_FALSE(WriteFileInPlace(base + "/inplace.json", "{\"a\":1}"));
    // The two writers get here differently: the atomic one through a new file that takes the old
    // one's place, the other by changing the existing file.
    EXPECT_EQ(ModeOf(base + "/atomic.json"), 0600u);
    EXPECT_EQ(ModeOf(base + "/inplace.json"), 0600u);

    // Any other mode asked for is given exactly too.
    ASSERT_FALSE(WriteFileAtomic(base + "/shared.txt", "x", 0644));
    EXPECT_EQ(ModeOf(base + "/shared.txt"), 0644u);
    ASSERT_FALSE(MkdirAll(base + "/pub", 0755));
    EXPECT_EQ(ModeOf(base + "/pub"), 0755u);
  }
}

TEST_F(FilesTest, MkdirAllLeavesExistingFoldersAlone) {
  // mkdir's mode passes the umask, so the chmod after it makes sure the starting mode really is
  // 0755.
  ASSERT_EQ(::mkdir(P("open").c_str(), 0755), 0);
  ::chmod(P("open").c_str(), 0755);
  ASSERT_FALSE(MkdirAll(P("open/private/")));  // trailing slash is the same folder
  EXPECT_EQ(ModeOf(P("open")), 0755u);
  EXPECT_EQ(ModeOf(P("open/private")), 0700u);

  ASSERT_FALSE(MkdirAll(P("open")));
  EXPECT_EQ(ModeOf(P("open")), 0755u);
  ASSERT_FALSE(MkdirAll(P("open"), 0700, {.chmod_existing = true}));
  EXPECT_EQ(ModeOf(P("open")), 0700u);

  Put(P("file"), "x");
  Error e = MkdirAll(P("file/sub"));
  ASSERT_TRUE(e);
  // The stat of "file/sub" fails with ENOTDIR, the walk goes up one step and finds "file", a
  // regular file. The error therefore names the entry in the way, not the path asked for.
  EXPECT_EQ(e.Message(), "mkdir " + P("file") + ": not a directory");
}

TEST_F(FilesTest, ReadFileSkipsByteOrderMarkOnlyWhenAsked) {
  // What is written to disk, then what is expected without and with skip_bom.
  struct Case {
    std::string content;
    std::string plain;
    std::string skipped;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF{\"a\":1}", "\xEF\xBB\xBF{\"a\":1}", "{\"a\":1}"},
      {"{\"a\":1}", "{\"a\":1}", "{\"a\":1}"},
      {"\xEF\xBB\xBF", "\xEF\xBB\xBF", ""},
      {"\xEF\xBB{}", "\xEF\xBB{}", "\xEF\xBB{}"},                                    // not a whole mark
      {"\xEF\xBB\xBF\xEF\xBB\xBFx", "\xEF\xBB\xBF\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},  // only one is dropped
      {"x\xEF\xBB\xBF", "x\xEF\xBB\xBF", "x\xEF\xBB\xBF"},
      {"", "", ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i);
    const std::string p = P(fmt::format("f{}", i++));
    Put(p, c.content);
    auto plain = ReadFile(p);
    ASSERT_TRUE(plain) << plain.error().Message();
    EXPECT_EQ(*plain, c.plain);
    auto skipped = ReadFile(p, {.skip_bom = true});
    ASSERT_TRUE(skipped) << skipped.error().Message();
    EXPECT_EQ(*skipped, c.skipped);
  }
}

TEST_F(FilesTest, ReadAndWriteRoundTripBinaryAndLargeContent) {
  // 3 MiB is 48 buffers of 64 KiB, and the 17 extra bytes force a short last read.
  std::string data(3 * 1024 * 1024 + 17, '\0');
  // The i >> 9 term shifts the pattern by one every 512 bytes, so adjacent 64 KiB buffers differ
  // and a lost or repeated one is noticed. Zero bytes occur as well, which would reveal any
  // handling as a C string.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 131 + (i >> 9));
  ASSERT_FALSE(WriteFileAtomic(P("big"), data));
  auto got = ReadFile(P("big"));
  ASSERT_TRUE(got);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(*got == data);
  auto size = FileSize(P("big"));
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, int64_t(data.size()));

  // In place: a shorter content leaves nothing of the longer one behind.
  ASSERT_FALSE(WriteFileInPlace(P("big"), "short"));
  EXPECT_EQ(ReadFile(P("big")).value_or("?"), "short");
  EXPECT_EQ(FileSize(P("big")).value_or(-1), 5);
}

TEST_F(FilesTest, AtomicReplaceNeverShowsAMix) {
  const std::string p = P("state.json");
  // The two contents differ in letter and in length, so a truncated or mixed read equals neither.
  const std::string a(512 * 1024, 'a');
  const std::string b(768 * 1024 + 3, 'b');
  ASSERT_FALSE(WriteFileAtomic(p, a));

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, bad{0};
  // The file exists before this thread starts and is only ever replaced, so a failed read counts
  // as bad just like a mixed one. The main thread waits for at least 20 reads before it sets stop;
  // a fast writer cannot end the test unobserved.
  std::thread reader([&] {
    while (!stop.load()) {
      auto got = ReadFile(p);
      if (!got || (*got != a && *got != b)) bad.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(WriteFileAtomic(p, i % 2 ? a : b));
  while (reads.load() < 20) std::this_thread::yield();
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"state.json"});  // no temporary files left
}

TEST_F(FilesTest, FailedAtomicWriteLeavesNothingBehind) {
  // The target is a folder: the rename fails after the temporary file was written.
  ASSERT_FALSE(MkdirAll(P("target")));
  Put(P("target/keep"), "k");
  // rename refuses to put a regular file over a folder. The lists below show that the temporary
  // file was removed and that the folder kept its content.
  Error e = WriteFileAtomic(P("target"), "data");
  ASSERT_TRUE(e);
  EXPECT_NE(errors::As<OSError>(e), nullptr);
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"target"});
  EXPECT_EQ(Names(P("target")), std::vector<std::string>{"keep"});

  // A missing folder is reported as not found.
  e = WriteFileAtomic(P("missing/x.json"), "data");
  // This one fails earlier: the temporary file itself cannot be created in a folder that is not
  // there.
  EXPECT_TRUE(IsNotExist(e)) << e.Message();
}

TEST_F(FilesTest, ListDirSortsByName) {
  for (const char* n : {"b", "a.txt", "C", "a", "10", "9", "_x", ".hidden"}) Put(P(n), "");
  ASSERT_FALSE(MkdirAll(P("sub")));
  ASSERT_EQ(::symlink("a", P("link").c_str()), 0);
  auto l = ListDir(dir_);
  ASSERT_TRUE(l) << l.error().Message();
  std::vector<std::string> names;
  for (auto& e : *l) names.push_back(e.name);
  // Byte order, not natural or dictionary order: "10" precedes "9" because '1' is less than '9',
  // capitals and '_' come before small letters, and "a" precedes the longer "a.txt".
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "10", "9", "C", "_x", "a", "a.txt", "b", "link", "sub"}));
  // Ten entries in all, so the index 9 is "sub", 8 is "link" and 0 is ".hidden".
  EXPECT_EQ((*l)[9].type, DirEntry::Type::kDir);
  EXPECT_EQ((*l)[8].type, DirEntry::Type::kSymlink);
  EXPECT_EQ((*l)[0].type, DirEntry::Type::kFile);

  auto empty = ListDir(P("sub"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(FilesTest, ErrorsCarryPathAndKind) {
  const std::string missing = P("nope.json");
  auto r = ReadFile(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_FALSE(IsExist(r.error()));
  const OSError* os = errors::As<OSError>(r.error());
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(os->Errno(), ENOENT);
  EXPECT_EQ(os->Path(), missing);

  // The kind survives wrapping.
  Error wrapped = errors::Errorf("load settings: {}", r.error());
  EXPECT_TRUE(IsNotExist(wrapped));
  // The same words without an OSError underneath do not match: the kind comes from the errno, not
  // from the text.
  EXPECT_FALSE(IsNotExist(errors::New("open x: no such file or directory")));

  EXPECT_TRUE(IsNotExist(ListDir(P("nodir")).error()));
  EXPECT_TRUE(IsNotExist(FileSize(missing).error()));
  EXPECT_FALSE(Exists(missing));

  EXPECT_TRUE(IsPermission(MakeOSError("open", "/x", EACCES)));
  EXPECT_TRUE(IsPermission(MakeOSError("open", "/x", EPERM)));
  EXPECT_TRUE(IsExist(MakeOSError("mkdir", "/x", EEXIST)));

  // A folder can be opened for reading; it is the read that fails with EISDIR, hence "read" and
  // not "open" in the message.
  auto isdir = ReadFile(dir_);
  ASSERT_FALSE(isdir);
  EXPECT_EQ(isdir.error().Message(), "read " + dir_ + ": is a directory");
}

TEST_F(FilesTest, RemoveTreatsMissingAsDone) {
  Put(P("f"), "x");
  ASSERT_FALSE(MkdirAll(P("empty")));
  ASSERT_FALSE(MkdirAll(P("full/deep")));
  Put(P("full/deep/f"), "x");
  ASSERT_EQ(::symlink(P("full").c_str(), P("link").c_str()), 0);

  EXPECT_TRUE(Exists(P("f")));
  EXPECT_FALSE(Remove(P("f")));
  EXPECT_FALSE(Exists(P("f")));
  EXPECT_FALSE(Remove(P("f")));  // already gone
  EXPECT_FALSE(Remove(P("empty")));
  EXPECT_FALSE(Exists(P("empty")));

  Error e = Remove(P("full"));
  // rmdir reports ENOTEMPTY here, which OSError::Is counts as "exists".
  EXPECT_TRUE(IsExist(e)) << e.Message();  // not empty
  EXPECT_TRUE(Exists(P("full/deep/f")));

  // A link is removed, never followed.
  EXPECT_FALSE(RemoveAll(P("link")));
  EXPECT_TRUE(Exists(P("full/deep/f")));
  EXPECT_FALSE(RemoveAll(P("full")));
  EXPECT_FALSE(Exists(P("full")));
  EXPECT_FALSE(RemoveAll(P("full")));
  EXPECT_TRUE(Names(dir_).empty());
}

// ---- the state-file reader and writer

class StateFileTest : public FilesTest {};

TEST_F(StateFileTest, TheWriterReplacesALinkInsteadOfFollowingIt) {
  ASSERT_FALSE(MkdirAll(P("outside")));
  Put(P("outside/target"), "outside");
  ::chmod(P("outside/target").c_str(), 0644);
  // One link has a target and one dangles. A writer that followed them would change outside/target
  // through the first and create outside/missing through the second.
  ASSERT_EQ(::symlink(P("outside/target").c_str(), P("state.json").c_str()), 0);
  ASSERT_EQ(::symlink(P("outside/missing").c_str(), P("dangling.json").c_str()), 0);

  ASSERT_FALSE(WriteStateFile(P("state.json"), "{}"));
  ASSERT_FALSE(WriteStateFile(P("dangling.json"), "{}"));
  EXPECT_EQ(ReadFile(P("outside/target")).value_or("?"), "outside");
  EXPECT_EQ(ModeOf(P("outside/target")), 0644u);
  EXPECT_FALSE(Exists(P("outside/missing")));
  struct stat st {};
  // lstat, since stat would report a regular file even if the link were still there.
  ASSERT_EQ(::lstat(P("state.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ModeOf(P("state.json")), 0600u);
  EXPECT_EQ(ReadStateFile(P("state.json")).value_or("?"), "{}");
}

TEST_F(StateFileTest, TheReaderRefusesWhatIsNotASmallRegularFile) {
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  Put(P("real"), "x");
  ASSERT_EQ(::symlink(P("real").c_str(), P("link").c_str()), 0);
  ASSERT_FALSE(MkdirAll(P("dir")));
  {
    std::ofstream(P("huge"), std::ios::binary).close();
    ASSERT_EQ(::truncate(P("huge").c_str(), int64_t(1) << 30), 0);  // 1 GiB, sparse
  }
  withoutPartner(P("fifo"), O_WRONLY, [&] {
    // The names are refused at different steps: the link by the open itself, the FIFO and the
    // folder by the type check after it, and the large file by its size. An ASSERT inside the
    // lambda ends only the lambda, so the checks after it still run.
    for (const char* name : {"fifo", "link", "dir", "huge"}) {
      auto r = ReadStateFile(P(name));
      ASSERT_FALSE(r) << name;
      EXPECT_NE(r.error().Message().find(P(name)), std::string::npos) << r.error();
      EXPECT_FALSE(IsNotExist(r.error())) << name;
      if (std::string_view(name) != "huge") {
        EXPECT_TRUE(errors::Is(r.error(), ErrNotRegularFile)) << name << ": " << r.error();
      }
    }
  });
  auto huge = ReadStateFile(P("huge"));
  EXPECT_TRUE(errors::Is(huge.error(), ErrFileTooLarge)) << huge.error();
  // 8388608 is 8 << 20, the default cap. The size is known from fstat, so none of the 1 GiB is
  // read.
  EXPECT_EQ(huge.error().Message(), "read " + P("huge") + ": file too large: over the limit of 8388608 bytes");
  EXPECT_TRUE(IsNotExist(ReadStateFile(P("missing")).error()));

  // At the cap is still read; one byte over is not.
  const std::string at(4096, 'a');
  Put(P("at"), at);
  EXPECT_EQ(ReadStateFile(P("at"), {.max_bytes = 4096}).value_or("?"), at);
  EXPECT_TRUE(errors::Is(ReadStateFile(P("at"), {.max_bytes = 4095}).error(), ErrFileTooLarge));
  // The mark is skipped only when asked.
  Put(P("bom"), "\xEF\xBB\xBF{}");
  EXPECT_EQ(ReadStateFile(P("bom")).value_or("?"), "\xEF\xBB\xBF{}");
  EXPECT_EQ(ReadStateFile(P("bom"), {.skip_bom = true}).value_or("?"), "{}");
}

// A log appended to: created with its mode, appended, started anew on request; a FIFO, a link
// (dangling or not) or a folder in its place is refused at once and nothing outside changes.
TEST_F(StateFileTest, AnAppendedLogIsARegularFileOnly) {
  // Uses the returned descriptor as a caller would: one write, then a close of its own, because
  // OpenAppendFile hands over ownership.
  auto append = [](const std::string& path, AppendOptions o, std::string_view text) -> Error {
    auto fd = OpenAppendFile(path, o);
    if (!fd) return fd.error();
    EXPECT_EQ(::write(*fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(*fd);
    return {};
  };
  EXPECT_TRUE(IsNotExist(append(P("log"), {.create = false}, "x")));
  ASSERT_FALSE(append(P("log"), {.mode = 0644}, "one\n"));
  ASSERT_FALSE(append(P("log"), {}, "two\n"));
  EXPECT_EQ(ReadFile(P("log")).value_or("?"), "one\ntwo\n");
  // The second append asked for the default 0600, but mode applies only to a file being created.
  EXPECT_EQ(ModeOf(P("log")), 0644u);
  ASSERT_FALSE(append(P("log"), {.truncate = true}, "three\n"));
  EXPECT_EQ(ReadFile(P("log")).value_or("?"), "three\n");

  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  Put(P("outside"), "outside");
  ASSERT_EQ(::symlink(P("outside").c_str(), P("link").c_str()), 0);
  ASSERT_EQ(::symlink(P("nowhere").c_str(), P("dangling").c_str()), 0);
  ASSERT_FALSE(MkdirAll(P("dir")));
  withoutPartner(P("fifo"), O_RDONLY, [&] {
    for (const char* name : {"fifo", "link", "dangling", "dir"}) {
      // Asking for truncation makes the test stricter: a refusal that came after the truncate
      // would already have emptied the file behind the link.
      Error e = append(P(name), {.truncate = true}, "x");
      ASSERT_TRUE(e) << name;
      // A folder cannot be opened for writing at all, so its error is the plain EISDIR from open
      // and not ErrNotRegularFile.
      if (std::string_view(name) != "dir") {
        EXPECT_TRUE(errors::Is(e, ErrNotRegularFile)) << name << ": " << e;
      }
      EXPECT_NE(e.Message().find(P(name)), std::string::npos) << e;
    }
  });
  EXPECT_EQ(ReadFile(P("outside")).value_or("?"), "outside");
  // O_CREAT together with O_NOFOLLOW fails on a dangling link instead of creating its target.
  EXPECT_FALSE(Exists(P("nowhere")));
}

TEST_F(StateFileTest, ALogPastItsCapStartsAnewAndIsNeverWrittenThroughALink) {
  // Each line is 11 bytes. The second append leaves room for 24 - 11 = 13, the log holds 11, so it
  // is kept and grows to 22.
  ASSERT_FALSE(AppendLogFile(P("log"), "0123456789\n", 24, 0644));
  ASSERT_FALSE(AppendLogFile(P("log"), "abcdefghij\n", 24));
  EXPECT_EQ(ReadFile(P("log")).value_or("?"), "0123456789\nabcdefghij\n");
  EXPECT_EQ(ModeOf(P("log")), 0644u) << "the mode of the file it created";
  // 22 + 11 > 24: the old lines go, the new one stays.
  ASSERT_FALSE(AppendLogFile(P("log"), "klmnopqrst\n", 24));
  EXPECT_EQ(ReadFile(P("log")).value_or("?"), "klmnopqrst\n");
  // A single line over the cap is still written, alone.
  const std::string big(40, 'b');
  // 24 - 40 is negative and becomes a room of 0, so the 11 bytes already there are dropped before
  // the 40 are written.
  ASSERT_FALSE(AppendLogFile(P("log"), big, 24));
  EXPECT_EQ(ReadFile(P("log")).value_or("?"), big);

  Put(P("outside"), "outside");
  ASSERT_EQ(::symlink(P("outside").c_str(), P("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  auto t0 = RealClock().Now();
  for (const char* name : {"link", "fifo"}) {
    Error e = AppendLogFile(P(name), big, 24);
    EXPECT_TRUE(errors::Is(e, ErrNotRegularFile)) << name << ": " << e;
  }
  // Both refusals together must come at once; an open that waited for a reader of the FIFO would
  // not return.
  EXPECT_LT(RealClock().Now().Sub(t0), std::chrono::seconds(1));
  EXPECT_EQ(ReadFile(P("outside")).value_or("?"), "outside") << "truncated or written through the link";
}

}  // namespace
}  // namespace ormel::base
