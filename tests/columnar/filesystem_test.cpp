// The local file system, local file streams and URIs.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "columnar/file.h"
#include "columnar/filesystem.h"
#include "columnar/uri.h"
#include "test_util.h"

namespace rivul::columnar {
namespace {

namespace stdfs = std::filesystem;

// Each test gets its own directory, named after the process id and the test, so that tests running
// in parallel processes do not touch each other's files. fs_ is the object under test; the helpers
// build inputs and check results around it.
class LocalFs : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (stdfs::temp_directory_path() /
             ("rivul_fs_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                .string();
    // A directory left by an earlier process with the same id would upset tests that count or list
    // entries, so it goes before the new one is made.
    stdfs::remove_all(root_);
    stdfs::create_directories(root_);
  }
  void TearDown() override { stdfs::remove_all(root_); }

  // Plain concatenation: a trailing slash in rel survives, which the listing test relies on.
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }

  // The ASSERT macros return from this helper only. A failed write marks the test as failed, but
  // the caller carries on.
  void WriteFile(const std::string& rel, const std::string& bytes) {
    ASSERT_OK_AND_ASSIGN(auto out, fs_.OpenOutputStream(Path(rel)));
    ASSERT_OK(out->Write(bytes.data(), int64_t(bytes.size())));
    ASSERT_OK(out->Close());
  }
  // Reads through the standard library instead of fs_, so the check does not depend on the code
  // under test. A file that cannot be opened also gives "", so an empty result does not prove that
  // the file exists.
  std::string ReadFile(const std::string& rel) {
    std::ifstream in(Path(rel), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // Permission bits only, without the file type. A failed stat gives -1, which equals no real
  // mode.
  static int Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
  }

  std::string root_;
  fs::LocalFileSystem fs_;
};

TEST_F(LocalFs, CreatesPrivateFilesAndDirectoriesAndDescribesThem) {
  EXPECT_EQ(fs_.type_name(), "local");
  ASSERT_OK(fs_.CreateDir(Path("a/b/c")));
  ASSERT_OK(fs_.CreateDir(Path("a/b/c")));  // already there
  // a/b was only created as a parent of a/b/c, so this shows that intermediate directories get the
  // private mode too.
  EXPECT_EQ(Mode(Path("a/b")), 0700);
  WriteFile("a/b/data.bin", "hello");
  EXPECT_EQ(Mode(Path("a/b/data.bin")), 0600);

  ASSERT_OK_AND_ASSIGN(auto file, fs_.GetFileInfo(Path("a/b/data.bin")));
  EXPECT_EQ(file, fs::FileInfo(Path("a/b/data.bin"), fs::FileType::File, 5));
  EXPECT_EQ(file.base_name(), "data.bin");
  ASSERT_OK_AND_ASSIGN(auto dir, fs_.GetFileInfo(Path("a/b")));
  EXPECT_TRUE(dir.IsDirectory());
  // Directories report the fixed marker kNoSize, not the size that stat gives for them.
  EXPECT_EQ(dir.size(), fs::FileInfo::kNoSize);
  // Absence is an answer, not an error: the call succeeds with NotFound even though the parent
  // directories are missing as well.
  ASSERT_OK_AND_ASSIGN(auto missing, fs_.GetFileInfo(Path("a/nothing/here")));
  EXPECT_EQ(missing.type(), fs::FileType::NotFound);

  // Non-recursive creation needs the parent; a file in the way is an error.
  EXPECT_TRUE(fs_.CreateDir(Path("x/y"), /*recursive=*/false).IsIOError());
  EXPECT_TRUE(fs_.CreateDir(Path("a/b/data.bin/sub")).IsIOError());
  // The explicit length 3 keeps the NUL inside the string. Passed on as a C string, the path would
  // end at "a" and name another file.
  EXPECT_TRUE(fs_.GetFileInfo(std::string("a\0b", 3)).status().IsInvalid());
  EXPECT_TRUE(fs_.GetFileInfo("").status().IsInvalid());
}

TEST_F(LocalFs, ListsSortedWithRecursionLimitsAndMissingDirectories) {
  ASSERT_OK(fs_.CreateDir(Path("d/sub/deeper")));
  // b is written before a, so creation order alone cannot produce the sorted result expected
  // below.
  WriteFile("d/b.parquet", "12");
  WriteFile("d/a.parquet", "1");
  WriteFile("d/sub/c.parquet", "123");
  WriteFile("d/sub/deeper/e.parquet", "");
  // A link to a directory is reported but never descended into.
  ASSERT_EQ(::symlink(Path("d").c_str(), Path("d/sub/loop").c_str()), 0);

  // Turns a listing into "relative/path:type" strings; the substr drops root_ and the slash after
  // it. An error is recorded as a test failure and gives an empty list.
  auto paths = [&](const fs::FileSelector& sel) {
    std::vector<std::string> out;
    auto infos = fs_.GetFileInfo(sel);
    EXPECT_OK(infos.status());
    if (infos.ok())
      for (const auto& i : *infos)
        out.push_back(i.path().substr(root_.size() + 1) + ":" + std::string(fs::ToString(i.type())));
    return out;
  };
  // The selector's trailing slash must not show up as "d//a.parquet" in the results.
  EXPECT_EQ(paths({Path("d/"), false, false}),
            (std::vector<std::string>{"d/a.parquet:file", "d/b.parquet:file", "d/sub:directory"}));
  // One flat list sorted by whole path, so a directory comes right before its contents. The loop
  // link points back at d; following it would list the same tree again beneath itself.
  EXPECT_EQ(paths({Path("d"), false, true}),
            (std::vector<std::string>{"d/a.parquet:file", "d/b.parquet:file", "d/sub:directory",
                                      "d/sub/c.parquet:file", "d/sub/deeper:directory",
                                      "d/sub/deeper/e.parquet:file", "d/sub/loop:directory"}));
  // With a limit of 1 the three entries of d and the three of d/sub remain: 3 + 3 = 6. Only
  // e.parquet, one level further down, drops out of the seven above.
  EXPECT_EQ(paths({Path("d"), false, true, 1}).size(), 6u);  // deeper/ is not entered

  // The second selector field decides whether a missing base directory means an empty list or, as
  // in the next call, an IOError that names the path.
  EXPECT_TRUE(paths({Path("none"), true, true}).empty());
  auto missing = fs_.GetFileInfo(fs::FileSelector{Path("none"), false, false});
  EXPECT_TRUE(missing.status().IsIOError());
  EXPECT_NE(missing.status().message().find("none"), std::string::npos);
  // Allowing a missing directory does not excuse a base path that exists but is a file.
  EXPECT_TRUE(fs_.GetFileInfo(fs::FileSelector{Path("d/a.parquet"), true, false}).status().IsIOError());
}

TEST_F(LocalFs, MovesCopiesAndDeletes) {
  WriteFile("src", "payload");
  WriteFile("old", "to be replaced");
  // The target's old text is longer than "payload", so any bytes left over from it would show in
  // the comparison.
  ASSERT_OK(fs_.CopyFile(Path("src"), Path("old")));
  EXPECT_EQ(ReadFile("old"), "payload");
  EXPECT_EQ(Mode(Path("old")), 0600);
  ASSERT_OK(fs_.Move(Path("old"), Path("moved")));
  EXPECT_FALSE(stdfs::exists(Path("old")));
  EXPECT_EQ(ReadFile("moved"), "payload");

  // A failed copy leaves neither dest nor a temporary file.
  EXPECT_TRUE(fs_.CopyFile(Path("absent"), Path("dest")).IsIOError());
  EXPECT_TRUE(fs_.CopyFile(Path("src"), Path("no/such/dir/dest")).IsIOError());
  // Only src and moved may be left at the top level. A stray destination or temporary file would
  // make the count 3.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(root_), stdfs::directory_iterator()), 2);
  EXPECT_TRUE(fs_.Move(Path("absent"), Path("x")).IsIOError());

  ASSERT_OK(fs_.CreateDir(Path("dir")));
  EXPECT_TRUE(fs_.DeleteFile(Path("dir")).IsIOError());
  ASSERT_OK(fs_.DeleteFile(Path("moved")));
  // Deleting a file that is already gone is an error, not a silent success.
  EXPECT_TRUE(fs_.DeleteFile(Path("moved")).IsIOError());
}

TEST_F(LocalFs, DeleteDirRemovesTheTreeButNotWhatLinksPointAt) {
  ASSERT_OK(fs_.CreateDir(Path("keep")));
  WriteFile("keep/precious", "x");
  ASSERT_OK(fs_.CreateDir(Path("tree/a/b")));
  WriteFile("tree/a/b/f", "1");
  WriteFile("tree/g", "2");
  // The link lies inside the tree being deleted. The link itself must go, while the directory it
  // names keeps its contents.
  ASSERT_EQ(::symlink(Path("keep").c_str(), Path("tree/a/link").c_str()), 0);
  ASSERT_OK(fs_.DeleteDir(Path("tree")));
  EXPECT_FALSE(stdfs::exists(Path("tree")));
  EXPECT_EQ(ReadFile("keep/precious"), "x");

  ASSERT_EQ(::symlink(Path("keep").c_str(), Path("alias").c_str()), 0);
  // A link given as the argument is refused, even though it resolves to a directory.
  EXPECT_TRUE(fs_.DeleteDir(Path("alias")).IsIOError());
  EXPECT_TRUE(stdfs::exists(Path("keep/precious")));
  EXPECT_TRUE(fs_.DeleteDir("/").IsInvalid());
  // The root has more than one spelling, so comparing with "/" alone would not pass here.
  EXPECT_TRUE(fs_.DeleteDir("//").IsInvalid());
  EXPECT_TRUE(fs_.DeleteDir("").IsInvalid());
  const char* home = std::getenv("HOME");
  // HOME may be unset or name no directory, and then there is nothing to check. Otherwise the call
  // gets the real home directory, so DeleteDir has to refuse before it removes anything.
  if (home != nullptr && stdfs::is_directory(home)) {
    EXPECT_TRUE(fs_.DeleteDir(home).IsInvalid());
  }
  EXPECT_TRUE(fs_.DeleteDir(Path("gone")).IsIOError());
}

TEST_F(LocalFs, ReadableFileReadsAtPositionsAndRefusesDirectories) {
  WriteFile("f", "0123456789");
  ASSERT_OK_AND_ASSIGN(auto input, fs_.OpenInputFile(Path("f")));
  ASSERT_OK_AND_ASSIGN(int64_t size, input->GetSize());
  EXPECT_EQ(size, 10);
  // Position first, then length: four bytes from position 3 are "3456".
  ASSERT_OK_AND_ASSIGN(auto middle, input->ReadAt(3, 4));
  EXPECT_EQ(middle->ToString(), "3456");
  ASSERT_OK_AND_ASSIGN(auto tail, input->ReadAt(8, 1000));  // short at the end, no big buffer
  EXPECT_EQ(tail->ToString(), "89");
  // Only 2 of the 1000 bytes exist, and the returned buffer must not keep room for the full
  // request.
  EXPECT_LT(tail->capacity(), 1000);
  // Starting beyond the end succeeds with an empty buffer; only a negative position is Invalid.
  ASSERT_OK_AND_ASSIGN(auto past, input->ReadAt(50, 10));
  EXPECT_EQ(past->size(), 0);
  ASSERT_OK(input->Seek(6));
  // The sequential read starts at the position set by Seek and stops at the end of the file,
  // moving the position by the 4 bytes read, from 6 to 10.
  ASSERT_OK_AND_ASSIGN(auto rest, input->Read(100));
  EXPECT_EQ(rest->ToString(), "6789");
  ASSERT_OK_AND_ASSIGN(int64_t pos, input->Tell());
  EXPECT_EQ(pos, 10);
  EXPECT_TRUE(input->ReadAt(-1, 2).status().IsInvalid());
  ASSERT_OK(input->Close());
  EXPECT_FALSE(input->ReadAt(0, 1).ok());

  // POSIX lets a directory be opened read-only, so Open has to detect this case itself for the
  // error to appear here and not at the first read.
  auto dir = io::ReadableFile::Open(root_);
  EXPECT_TRUE(dir.status().IsIOError());
  auto missing = io::ReadableFile::Open(Path("missing"));
  ASSERT_TRUE(missing.status().IsIOError());
  EXPECT_NE(missing.status().message().find(Path("missing")), std::string::npos);
}

TEST_F(LocalFs, OutputStreamBuffersUntilCloseAndAbortDropsTheBuffer) {
  ASSERT_OK_AND_ASSIGN(auto out, io::FileOutputStream::Open(Path("o")));
  ASSERT_OK(out->Write("abc", 3));
  EXPECT_EQ(ReadFile("o"), "");  // still in the buffer
  const std::string big(200 * 1024, 'z');
  ASSERT_OK(out->Write(big.data(), int64_t(big.size())));
  // Tell counts accepted bytes whether or not they have reached the file: 3 + 204800 = 204803.
  ASSERT_OK_AND_ASSIGN(int64_t told, out->Tell());
  EXPECT_EQ(told, 3 + int64_t(big.size()));
  ASSERT_OK(out->Write("tail", 4));
  ASSERT_OK(out->Close());
  // Closing twice is allowed and must not write the buffered tail again, which the next line would
  // show.
  ASSERT_OK(out->Close());
  EXPECT_EQ(ReadFile("o"), "abc" + big + "tail");
  EXPECT_TRUE(out->Write("x", 1).IsIOError());

  ASSERT_OK_AND_ASSIGN(auto aborted, fs_.OpenOutputStream(Path("o")));  // truncates
  ASSERT_OK(aborted->Write("lost", 4));
  ASSERT_OK(aborted->Abort());
  EXPECT_TRUE(aborted->closed());
  // Opening had already emptied the file, so Abort brings back neither the earlier content nor
  // "lost".
  EXPECT_EQ(ReadFile("o"), "");

  ASSERT_OK_AND_ASSIGN(auto appended, io::FileOutputStream::Open(Path("o"), /*append=*/true));
  ASSERT_OK(appended->Write("12", 2));
  ASSERT_OK(appended->Close());
  ASSERT_OK_AND_ASSIGN(auto again, io::FileOutputStream::Open(Path("o"), /*append=*/true));
  ASSERT_OK_AND_ASSIGN(int64_t start, again->Tell());
  // An appending stream counts from the existing end of the file, not from 0.
  EXPECT_EQ(start, 2);
  EXPECT_TRUE(io::FileOutputStream::Open(Path("no/dir/file")).status().IsIOError());
}

TEST(Uri, ParsesComponents) {
  // A port of -1 means that the text names none. The path is expected percent-decoded.
  struct Case {
    std::string text;
    std::string scheme, host;
    int32_t port;
    std::string path, query;
  };
  // The rows fix these rules: the scheme is lowercased, user info is left out of the host, IPv6
  // brackets stay, and the fragment is not part of the query.
  const Case cases[] = {
      {"file:///tmp/a%20b/c.parquet", "file", "", -1, "/tmp/a b/c.parquet", ""},
      {"FILE://localhost/x", "file", "localhost", -1, "/x", ""},
      {"s3://user@bucket:9000/key/part?region=eu#frag", "s3", "bucket", 9000, "/key/part", "region=eu"},
      {"http://[::1]:8080/", "http", "[::1]", 8080, "/", ""},
      {"file:/relative/less", "file", "", -1, "/relative/less", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_OK_AND_ASSIGN(auto uri, util::Uri::FromString(c.text));
    EXPECT_EQ(uri.scheme(), c.scheme);
    EXPECT_EQ(uri.host(), c.host);
    EXPECT_EQ(uri.port(), c.port);
    EXPECT_EQ(uri.path(), c.path);
    EXPECT_EQ(uri.query_string(), c.query);
    // The text comes back exactly as given, with its escapes, letter case and fragment.
    EXPECT_EQ(uri.ToString(), c.text);
  }
  // In order: empty, two without a scheme, a scheme starting with a digit, a non-hex escape, a
  // cut-off escape, a port above 65535 and an unclosed bracket.
  for (const char* bad : {"", "/just/a/path", "relative", "1x://a", "file:///a%zz", "file:///a%2",
                          "http://host:99999/", "http://[::1/"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(util::Uri::FromString(bad).status().IsInvalid());
  }
}

TEST(FileSystemFromUri, AcceptsOnlyLocalLocations) {
  struct Case {
    std::string uri;
    std::string path;  // empty: refused
    StatusCode code = StatusCode::OK;
  };
  // Other schemes are NotImplemented, while locations that cannot be a local absolute path are
  // Invalid. The last row decodes to a path with a NUL inside.
  const Case cases[] = {
      {"/data/table", "/data/table"},
      {"file:///data/table", "/data/table"},
      {"file://localhost/data/t%C3%A9", "/data/t\xC3\xA9"},
      {"s3://bucket/key", "", StatusCode::NotImplemented},
      {"hdfs://namenode/x", "", StatusCode::NotImplemented},
      {"file://otherhost/data", "", StatusCode::Invalid},
      {"relative/path", "", StatusCode::Invalid},
      {"file://", "", StatusCode::Invalid},
      {"file:///a%00b", "", StatusCode::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    // A marker value, to show that a refused URI leaves the caller's path untouched.
    std::string path = "unchanged";
    auto result = fs::FileSystemFromUri(c.uri, &path);
    if (c.path.empty()) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.status().code(), c.code) << result.status().ToString();
      EXPECT_EQ(path, "unchanged");
      continue;
    }
    ASSERT_OK(result.status());
    EXPECT_EQ((*result)->type_name(), "local");
    EXPECT_EQ(path, c.path);
  }
  // The path argument may be omitted, and the message must quote the scheme that was refused.
  auto s3 = fs::FileSystemFromUri("s3://bucket/key");
  EXPECT_NE(s3.status().message().find("'s3'"), std::string::npos);
}

}  // namespace
}  // namespace rivul::columnar
