/*
 * Splits multipart/form-data bodies in two ways. parse_form works over a whole body and keeps each
 * part's content as a view into it. FormReader is a state machine fed pieces of the body. Both
 * search for the delimiter as CRLF, two dashes and the boundary, read a part's header lines with
 * read_part_headers and header_parameter, and cap a form at kMaxFormParts parts and a part's
 * headers at kMaxPartHeaderBytes. FormReader keeps in held_ only bytes it cannot yet pass on. It
 * reports each part through callbacks in the order begin_part, content pieces, end_part.
 */
#include "serve/upload_form.h"

#include <algorithm>
#include <cctype>

namespace {

// Bounds one part's header block, not counting the blank line that ends it.
constexpr size_t kMaxPartHeaderBytes = 8192;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The value of `key` among the ;-separated parameters of a header value:
// a token, or a quoted string with backslash escapes.
bool header_parameter(std::string_view value, const std::string &key, std::string &out) {
  // Parameters start after the first ';', so the leading value, such as form-data, is never taken
  // as a parameter.
  size_t at = value.find(';');
  while (at != std::string_view::npos && at < value.size()) {
    at++;
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) at++;
    const size_t equals = value.find('=', at);
    if (equals == std::string_view::npos) return false;
    // Names are compared lowercased, so key must be given in lowercase.
    const std::string name = lower(trim(value.substr(at, equals - at)));
    size_t end = equals + 1;
    std::string parsed;
    if (end < value.size() && value[end] == '"') {
      for (end++; end < value.size() && value[end] != '"'; end++) {
        // A backslash makes the next character literal: the quoted value a\"b yields a"b.
        if (value[end] == '\\' && end + 1 < value.size()) end++;
        parsed.push_back(value[end]);
      }
      if (end < value.size()) end++;  // the closing quote
      // Anything between the closing quote and the next ';' is skipped.
      end = std::min(value.find(';', end), value.size());
    } else {
      end = std::min(value.find(';', end), value.size());
      parsed = std::string(trim(value.substr(equals + 1, end - equals - 1)));
    }
    // The first parameter with this name wins; a repeat later in the value is ignored.
    if (name == key) {
      out = parsed;
      return true;
    }
    // end is at a ';' or at the end of value; at a ';' the loop's increment steps past it, and at
    // the end the loop stops.
    at = end;
  }
  return false;
}

// Reads the header lines of one part into `part`; false when they are malformed.
bool read_part_headers(std::string_view headers, FormPart &part) {
  bool disposition = false;
  while (!headers.empty()) {
    // A last line without CRLF runs to the end of the headers.
    const size_t end = std::min(headers.find("\r\n"), headers.size());
    const std::string_view line = headers.substr(0, end);
    // min keeps remove_prefix within bounds when the last line has no CRLF.
    headers.remove_prefix(std::min(end + 2, headers.size()));
    const size_t colon = line.find(':');
    // A line without a colon makes the whole part malformed.
    if (colon == std::string_view::npos) return false;
    const std::string name = lower(trim(line.substr(0, colon)));
    const std::string_view value = trim(line.substr(colon + 1));
    if (name == "content-disposition") {
      // The disposition type before the first ';' must be form-data, in any case.
      if (lower(trim(value.substr(0, value.find(';')))) != "form-data") return false;
      if (!header_parameter(value, "name", part.name)) return false;
      // filename is optional; left empty, it marks a plain field.
      header_parameter(value, "filename", part.filename);
      disposition = true;
    } else if (name == "content-type") {
      part.content_type = std::string(value);
    }
  }
  // Other headers are ignored, but a part with no Content-Disposition is malformed.
  return disposition;
}

}  // namespace

std::string form_boundary(const std::string &content_type) {
  std::string boundary;
  // An empty boundary, or one longer than 70 characters, is treated as none.
  if (!header_parameter(content_type, "boundary", boundary) || boundary.empty() ||
      boundary.size() > 70)
    return "";
  return boundary;
}

bool parse_form(std::string_view body, const std::string &boundary, std::vector<FormPart> &parts,
                std::string &error) {
  parts.clear();
  // Every failure empties parts, so a false return never leaves partial results.
  auto fail = [&](const char *message) {
    parts.clear();
    error = message;
    return false;
  };
  if (boundary.empty()) return fail("the form has no boundary");
  const std::string delimiter = "--" + boundary;
  const std::string inner_delimiter = "\r\n" + delimiter;
  // The first delimiter opens the body or follows a preamble's line break.
  size_t at = 0;
  // On a body shorter than the delimiter, compare just reports a difference, and the search below
  // decides.
  if (body.compare(0, delimiter.size(), delimiter) != 0) {
    // After a preamble, or an empty first line: either way past its line break.
    at = body.find(inner_delimiter);
    if (at == std::string_view::npos) return fail("the form has no parts");
    // Skipping the CRLF leaves at on the dashes that begin the delimiter.
    at += 2;
  }
  at += delimiter.size();
  for (;;) {
    // Anything after the closing dashes is ignored.
    if (body.compare(at, 2, "--") == 0) return true;  // the closing delimiter
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) at++;
    // After optional spaces or tabs the delimiter line must end in CRLF; a body that ends right
    // after a delimiter fails here too.
    if (body.compare(at, 2, "\r\n") != 0)
      return fail("a form delimiter is not followed by a line break");
    at += 2;
    // The count is checked before a new part is read, so at most kMaxFormParts parts are accepted.
    if (parts.size() == kMaxFormParts) return fail("the form has too many parts");
    const size_t headers_end = body.find("\r\n\r\n", at);
    // Headers of exactly 8192 bytes pass; 8193 bytes fail.
    if (headers_end == std::string_view::npos || headers_end - at > kMaxPartHeaderBytes)
      return fail("a form part has no end to its headers");
    FormPart part;
    if (!read_part_headers(body.substr(at, headers_end - at), part))
      return fail("a form part has no valid Content-Disposition: form-data; name=...");
    const size_t content_start = headers_end + 4;
    // Content ends at the next CRLF-plus-delimiter, so the CRLF before a delimiter belongs to the
    // delimiter, not the content.
    const size_t content_end = body.find(inner_delimiter, content_start);
    if (content_end == std::string_view::npos) return fail("the form has no closing delimiter");
    part.content = body.substr(content_start, content_end - content_start);
    parts.push_back(std::move(part));
    // Whatever follows the boundary (dashes, spaces or CRLF) is examined at the top of the loop.
    at = content_end + inner_delimiter.size();
  }
}

FormReader::FormReader(const std::string &boundary, Callbacks callbacks)
    : inner_delimiter_("\r\n--" + boundary), callbacks_(std::move(callbacks)) {
  // A body that opens with the delimiter is found as one that follows a
  // line break, as parse_form finds it.
  held_ = "\r\n";
  // With an empty boundary the reader starts failed, so every feed returns false.
  if (boundary.empty()) fail("the form has no boundary");
}

bool FormReader::fail(const char *message) {
  // Only the first failure's message is kept.
  if (state_ != State::kFailed) error_ = message;
  state_ = State::kFailed;
  held_.clear();
  return false;
}

bool FormReader::feed(std::string_view bytes) {
  if (state_ == State::kFailed) return false;
  if (state_ == State::kDone) return true;
  held_.append(bytes.data(), bytes.size());
  // rest views held_, which is not changed inside the loop, so the view stays valid until the
  // erase at the end.
  std::string_view rest = held_;
  // What is left of `rest` once a step cannot go on is kept for the next piece.
  for (bool more = true; more && state_ != State::kFailed;) {
    switch (state_) {
      case State::kPreamble: {
        const size_t found = rest.find(inner_delimiter_);
        if (found == std::string_view::npos) {
          // The last delimiter-length-minus-one bytes are kept, as they may begin a delimiter
          // split across pieces; for boundary xyz the delimiter is 7 bytes, so 6 are kept.
          rest.remove_prefix(rest.size() - std::min(rest.size(), inner_delimiter_.size() - 1));
          more = false;
          break;
        }
        rest.remove_prefix(found + inner_delimiter_.size());
        state_ = State::kAfterDelimiter;
        break;
      }
      case State::kAfterDelimiter:
        // One more byte is needed to tell a line break from the closing dashes.
        if (rest.empty()) {
          more = false;
        } else if (rest[0] != '-') {
          state_ = State::kLineBreak;
        } else if (rest.size() < 2) {
          more = false;
        } else if (rest[1] == '-') {
          state_ = State::kDone;  // the closing delimiter; what follows is not read
          held_.clear();
          return true;
        } else {
          return fail("a form delimiter is not followed by a line break");
        }
        break;
      case State::kLineBreak:
        while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
        // With fewer than two bytes left, only a lone '\r' can still become a CRLF.
        if (rest.size() < 2) {
          if (!rest.empty() && rest[0] != '\r')
            return fail("a form delimiter is not followed by a line break");
          more = false;
          break;
        }
        if (rest.compare(0, 2, "\r\n") != 0)
          return fail("a form delimiter is not followed by a line break");
        rest.remove_prefix(2);
        // With 16 parts read, a 17th delimiter line fails here before its headers are read.
        if (parts_ == kMaxFormParts) return fail("the form has too many parts");
        state_ = State::kHeaders;
        break;
      case State::kHeaders: {
        const size_t end = rest.find("\r\n\r\n");
        if (end == std::string_view::npos) {
          // The extra 4 leaves room for the terminator of a block at the limit; once 8196 bytes
          // hold no terminator, the block could only end past 8192, which the next check refuses
          // anyway.
          if (rest.size() >= kMaxPartHeaderBytes + 4)
            return fail("a form part has no end to its headers");
          more = false;
          break;
        }
        if (end > kMaxPartHeaderBytes) return fail("a form part has no end to its headers");
        FormPart part;
        if (!read_part_headers(rest.substr(0, end), part))
          return fail("a form part has no valid Content-Disposition: form-data; name=...");
        rest.remove_prefix(end + 4);
        parts_++;
        state_ = State::kContent;
        // part.content stays empty; the content arrives afterwards through the content callback.
        if (callbacks_.begin_part) callbacks_.begin_part(part);
        break;
      }
      case State::kContent: {
        const size_t found = rest.find(inner_delimiter_);
        // Without a delimiter, all but what may be the start of one is content.
        const size_t content =
            found != std::string_view::npos
                ? found
                : rest.size() - std::min(rest.size(), inner_delimiter_.size() - 1);
        // Content is passed on as soon as it cannot be part of a delimiter, so what stays held
        // between feeds is shorter than the delimiter.
        if (content > 0 && callbacks_.content && !callbacks_.content(rest.substr(0, content))) {
          // A refusal by the callback gets its own message, apart from the malformed-form
          // messages.
          state_ = State::kFailed;
          error_ = "the form's content was refused";
          held_.clear();
          return false;
        }
        rest.remove_prefix(content);
        if (found == std::string_view::npos) {
          more = false;
          break;
        }
        rest.remove_prefix(inner_delimiter_.size());
        // end_part comes after the last content piece and before the bytes after the delimiter are
        // examined.
        if (callbacks_.end_part) callbacks_.end_part();
        state_ = State::kAfterDelimiter;
        break;
      }
      case State::kDone:
      case State::kFailed:
        more = false;
        break;
    }
  }
  if (state_ == State::kFailed) return false;
  // Drops the consumed bytes and keeps the unconsumed tail of rest for the next feed.
  held_.erase(0, held_.size() - rest.size());
  return true;
}

bool FormReader::finish() {
  // Each unfinished state gives the message parse_form gives for a body cut off at the same point.
  switch (state_) {
    case State::kDone:
      return true;
    case State::kFailed:
      return false;
    case State::kPreamble:
      return fail("the form has no parts");
    case State::kAfterDelimiter:
    case State::kLineBreak:
      return fail("a form delimiter is not followed by a line break");
    case State::kHeaders:
      return fail("a form part has no end to its headers");
    case State::kContent:
      return fail("the form has no closing delimiter");
  }
  return false;
}
