/*
 * Checks how a Status renders as text and how a Result hands on a value or an error. The first
 * test compares rendered statuses with expected strings, then covers prefixing, copying and
 * equality. The second sends values through small helper functions built on the propagation
 * macros, so each input takes a different way out. It then copies, moves, converts and reassigns
 * Result objects directly.
 */
#include "columnar/status.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace rivul::columnar {
namespace {

TEST(StatusTest, ToStringUsesCodeNames) {
  struct Case {
    Status status;
    std::string text;
  };
  // The factories take several pieces of mixed type and join them: "budget ", 10 and " exceeded"
  // become one message after the code name. An OK status renders without a colon.
  const std::vector<Case> cases = {
      {Status::OK(), "OK"},
      {Status::OutOfMemory("budget ", 10, " exceeded"), "Out of memory: budget 10 exceeded"},
      {Status::KeyError("collect_reader: no table named t"),
       "Key error: collect_reader: no table named t"},
      {Status::TypeError("x"), "Type error: x"},
      {Status::Invalid("bad length ", -1), "Invalid: bad length -1"},
      {Status::IOError("Failed to open local file a"), "IOError: Failed to open local file a"},
      {Status::CapacityError("too big"), "Capacity error: too big"},
      {Status::IndexError("index 5 out of bounds"), "Index error: index 5 out of bounds"},
      {Status::Cancelled("stopped"), "Cancelled: stopped"},
      {Status::UnknownError("?"), "Unknown error: ?"},
      {Status::NotImplemented("cast"), "NotImplemented: cast"},
      {Status::SerializationError("s"), "Serialization error: s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status.ToString(), c.text);
  EXPECT_TRUE(Status::KeyError("k").IsKeyError());
  EXPECT_FALSE(Status::KeyError("k").ok());
  // The prefix goes between the code name and the message, and the code itself stays Invalid.
  EXPECT_EQ(Status::Invalid("a").WithPrefix("ctx: ").ToString(), "Invalid: ctx: a");
  Status copy = Status::Cancelled("c");
  Status other = copy;
  EXPECT_EQ(copy, other);
  EXPECT_FALSE(copy == Status::OK());
}

Status fail_if(bool fail) { return fail ? Status::Invalid("failed") : Status::OK(); }

Result<std::unique_ptr<int>> make_int(int v) {
  if (v < 0) return Status::Invalid("negative ", v);
  return std::make_unique<int>(v);
}

// A negative v leaves at the first macro with the error from make_int, 7 leaves at the second, and
// other values reach the return, so 4 gives 8.
Result<int> twice(int v) {
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto p, make_int(v));
  RIVUL_COLUMNAR_RETURN_NOT_OK(fail_if(v == 7));
  // This passes a Result where the line above passes a Status, so the macro has to accept both;
  // the value is dropped.
  RIVUL_COLUMNAR_RETURN_NOT_OK(make_int(v));
  return *p * 2;
}

struct Base {
  virtual ~Base() = default;
};
struct Derived : Base {};

TEST(ResultTest, MacrosPropagateErrorsAndMoveValues) {
  EXPECT_EQ(*twice(4), 8);
  EXPECT_EQ(twice(-3).status().ToString(), "Invalid: negative -3");
  EXPECT_EQ(twice(7).status().ToString(), "Invalid: failed");

  Result<std::string> r(std::string("abc"));
  Result<std::string> copied = r;
  EXPECT_EQ(*copied, "abc");
  std::string out;
  // Reading r here also shows that the copy above left its string in place.
  EXPECT_TRUE(std::move(r).Value(&out).ok());
  EXPECT_EQ(out, "abc");

  Result<std::shared_ptr<Base>> up = Result<std::shared_ptr<Derived>>(std::make_shared<Derived>());
  EXPECT_TRUE(up.ok());

  Result<std::string> err = Status::Invalid("x");
  Result<std::string> moved = std::move(err);
  // The assignments go from error to value and back to error, so each must replace the other kind
  // of content. A string of 100 characters outgrows the usual inline buffer and so owns heap
  // memory that has to be released.
  moved = Result<std::string>(std::string(100, 'y'));
  moved = Result<std::string>(Status::Invalid("z"));
  EXPECT_EQ(moved.status().ToString(), "Invalid: z");

  // An OK status brings no value with it, so a Result built from one must count as failed.
  Result<int> from_ok{Status::OK()};
  EXPECT_FALSE(from_ok.ok());
  EXPECT_EQ(Result<int>(Status::IOError("e")).ValueOr(3), 3);
}

}  // namespace
}  // namespace rivul::columnar
