// The parts of a multipart/form-data upload: read in place from a body held
// whole (a part is a range of the body), or as the body arrives, each
// part's content passed on piece by piece, so that a 50 MB recording is
// never held in memory.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct FormPart {
  std::string name;
  std::string filename;  // empty for a plain field
  std::string content_type;
  std::string_view content;  // within the body given to parse_form
};

// Forms with more parts than this are refused: an upload needs two.
constexpr size_t kMaxFormParts = 16;

// The boundary parameter of a multipart Content-Type (1-70 characters), or
// "" when it has none.
std::string form_boundary(const std::string &content_type);

// Splits `body` at `boundary`. False with a message when the body is not a
// well-formed form (no first or closing delimiter, a part without headers,
// too many parts); `parts` then holds nothing.
bool parse_form(std::string_view body, const std::string &boundary, std::vector<FormPart> &parts,
                std::string &error);

// The same split as parse_form, the same forms refused with the same
// messages, on a body given piece by piece. What it holds at once is
// bounded by a part's headers (kMaxPartHeaderBytes) and the boundary, not
// by the body.
class FormReader {
 public:
  struct Callbacks {
    std::function<void(const FormPart &)> begin_part;  // headers read; `content` empty
    // A piece of the current part's content; false stops the reading.
    std::function<bool(std::string_view)> content;
    std::function<void()> end_part;
  };
  FormReader(const std::string &boundary, Callbacks callbacks);

  // The next bytes of the body. False once the body is not a well-formed
  // form (error() says why) or `content` refused a piece.
  bool feed(std::string_view bytes);
  // At the end of the body: true when the form was closed, as parse_form
  // accepts it; false with error() otherwise.
  bool finish();
  const std::string &error() const { return error_; }

 private:
  enum class State { kPreamble, kAfterDelimiter, kLineBreak, kHeaders, kContent, kDone, kFailed };
  bool fail(const char *message);

  const std::string inner_delimiter_;  // "\r\n--" + boundary
  const Callbacks callbacks_;
  State state_ = State::kPreamble;
  std::string held_;  // bytes not passed on yet: a possible start of a delimiter, or headers
  size_t parts_ = 0;
  std::string error_;
};
