// The server's checks of what a client sends, without a model: host names,
// listening addresses, multipart forms whole and in pieces, and the
// temporary file an upload goes to.
#include "serve/request_guard.h"
#include "serve/upload_file.h"
#include "serve/upload_form.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>

// Accepted forms are any 127.x.y.z address, localhost in any letter case, with a trailing dot or
// as a subdomain, and bracketed ::1, each with or without a numeric port. Rejected are lookalike
// suffixes, octets above 255, three-octet forms, junk after a port or bracket, and the empty
// string.
TEST(RequestGuard, LoopbackHostHeaders) {
  struct Case {
    const char *host;
    bool loopback;
  } const cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:8080", true},
      {"127.1.2.3:80", true},
      {"localhost", true},
      {"LocalHost:8080", true},
      {"localhost.:8080", true},
      {"app.localhost:3000", true},
      {"[::1]:8080", true},
      {"[::1]", true},
      {"evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"localhost.evil.example", false},
      {"128.0.0.1", false},
      {"127.0.0.256", false},
      {"127.0.0", false},
      {"[::2]:80", false},
      {"[::1]x", false},
      {"", false},
      {"127.0.0.1:80x", false},
      {"evil.example:127.0.0.1", false},
  };
  for (const Case &c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

// Unlike host headers, a bare ::1 is accepted here and subdomains of localhost are not.
TEST(RequestGuard, LoopbackListeningAddresses) {
  for (const char *address : {"127.0.0.1", "127.0.0.2", "localhost", "::1", "[::1]"})
    EXPECT_TRUE(is_loopback_address(address)) << address;
  for (const char *address :
       {"0.0.0.0", "::", "192.0.2.1", "", "app.localhost", "localhost.example"})
    EXPECT_FALSE(is_loopback_address(address)) << address;
}

TEST(RequestGuard, MediaTypes) {
  // The parameters after ';' are dropped, surrounding spaces are trimmed and the type is
  // lowercased.
  EXPECT_EQ(media_type("Application/JSON; charset=utf-8"), "application/json");
  EXPECT_EQ(media_type("  text/plain  "), "text/plain");
  EXPECT_EQ(media_type(""), "");
}

TEST(UploadForm, FindsPartsInPlace) {
  // "-b--" inside the content is not a delimiter, because one needs CRLF followed by "--b". The
  // quoted filename keeps its ';', the lowercase header name is still recognised, and name=name
  // shows an unquoted value.
  const std::string body =
      "preamble\r\n--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a;b.wav\"\r\n"
      "Content-Type: audio/wav\r\n\r\nRIFF\r\n-b--\r\n--b\r\ncontent-disposition: form-data; "
      "name=name\r\n\r\nme\r\n--b--\r\n";
  std::vector<FormPart> parts;
  std::string error;
  ASSERT_TRUE(parse_form(body, form_boundary("multipart/form-data; boundary=b"), parts, error))
      << error;
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].filename, "a;b.wav");
  EXPECT_EQ(parts[0].content_type, "audio/wav");
  EXPECT_EQ(parts[0].content, "RIFF\r\n-b--");
  EXPECT_EQ(parts[1].name, "name");
  EXPECT_EQ(parts[1].content, "me");
  // Part contents point into body rather than being copied, so body must outlive parts.
  EXPECT_GE(parts[0].content.data(), body.data());
  EXPECT_LE(parts[1].content.data() + parts[1].content.size(), body.data() + body.size());
}

TEST(UploadForm, RefusesMalformedForms) {
  struct Case {
    const char *name;
    std::string body;
  } const cases[] = {
      {"no delimiter", "just bytes"},
      {"no closing delimiter", "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\ndata"},
      {"no disposition", "--b\r\nContent-Type: audio/wav\r\n\r\ndata\r\n--b--"},
      {"not form-data", "--b\r\nContent-Disposition: attachment; name=\"f\"\r\n\r\ndata\r\n--b--"},
      {"no name", "--b\r\nContent-Disposition: form-data; filename=\"a\"\r\n\r\ndata\r\n--b--"},
      {"headers never end", "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n"},
  };
  for (const Case &c : cases) {
    std::vector<FormPart> parts;
    std::string error;
    // Each refusal has to leave parts empty and say why in error.
    EXPECT_FALSE(parse_form(c.body, "b", parts, error)) << c.name;
    EXPECT_TRUE(parts.empty()) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
  std::string many;
  // kMaxFormParts + 1 parts is one more than allowed.
  for (size_t i = 0; i <= kMaxFormParts; i++)
    many += "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nx\r\n";
  many += "--b--";
  std::vector<FormPart> parts;
  std::string error;
  EXPECT_FALSE(parse_form(many, "b", parts, error));
  EXPECT_EQ(form_boundary("multipart/form-data"), "");
  // A quoted 71-character boundary is refused; RFC 2046 allows at most 70 characters.
  EXPECT_EQ(form_boundary("multipart/form-data; boundary=\"" + std::string(71, 'x') + "\""), "");
}

// What FormReader makes of a body given in pieces: the parts, with their
// content put together, and the error.
struct StreamedForm {
  bool ok = false;
  std::vector<FormPart> parts;
  std::vector<std::string> contents;
  std::string error;
};

// cuts must be increasing offsets into body: the pieces are body[0, cuts[0]), then the ranges
// between cuts, then the rest.
StreamedForm read_in_pieces(const std::string &body, const std::string &boundary,
                            const std::vector<size_t> &cuts) {
  StreamedForm out;
  bool in_part = false;
  FormReader::Callbacks callbacks;
  callbacks.begin_part = [&](const FormPart &part) {
    EXPECT_FALSE(in_part);
    in_part = true;
    out.parts.push_back(part);
    out.contents.emplace_back();
  };
  callbacks.content = [&](std::string_view piece) {
    EXPECT_TRUE(in_part);
    EXPECT_FALSE(piece.empty());
    out.contents.back().append(piece);
    return true;
  };
  callbacks.end_part = [&] { in_part = false; };
  FormReader reader(boundary, callbacks);
  size_t at = 0;
  bool fed = true;
  for (size_t cut : cuts) {
    // The && stops feeding after the first refusal, as a server would, and finish is only reached
    // if every piece was taken.
    fed = fed && reader.feed(std::string_view(body).substr(at, cut - at));
    at = cut;
  }
  fed = fed && reader.feed(std::string_view(body).substr(at));
  out.ok = fed && reader.finish();
  out.error = reader.error();
  return out;
}

// The form as it arrives, in pieces cut anywhere, reads as parse_form reads
// it whole: the same parts and contents, or the same refusal.
TEST(UploadForm, ReadsPiecesAsTheWholeBody) {
  std::string many;
  for (size_t i = 0; i <= kMaxFormParts; i++)
    many += "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nx\r\n";
  many += "--b--";
  const std::string disposition = "Content-Disposition: form-data; name=\"file\"";
  // Builds a header line of exactly `bytes` characters by padding with 'h'. bytes must be at least
  // the length of start.
  auto headers_of = [&](size_t bytes) {
    const std::string start = disposition + "; x=";
    return start + std::string(bytes - start.size(), 'h');
  };
  const std::vector<std::string> bodies = {
      "preamble\r\n--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a;b.wav\"\r\n"
      "Content-Type: audio/wav\r\n\r\nRIFF\r\n-b--\r\n--b\r\ncontent-disposition: form-data; "
      "name=name\r\n\r\nme\r\n--b--\r\n",
      "--b\r\n" + disposition + "\r\n\r\n\r\n--\r\n--b\r\r\n--b--",
      "--b \t\r\n" + disposition + "\r\n\r\n--b--\r\n--b--",
      "--b\r\n" + disposition + "\r\n\r\n\r\n--b--trailing bytes",
      "\r\n--b\r\n" + disposition + "\r\n\r\nx\r\n--b--",
      "--bb\r\n--b\r\n" + disposition + "\r\n\r\nx\r\n--b--",
      "--b--",
      "just bytes",
      "--b",
      "--b-x",
      "--b\r",
      "--b x\r\n",
      "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\ndata",
      "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\ndata\r\n--",
      "--b\r\nContent-Type: audio/wav\r\n\r\ndata\r\n--b--",
      "--b\r\nContent-Disposition: attachment; name=\"f\"\r\n\r\ndata\r\n--b--",
      "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n",
      // Headers of the most bytes allowed, and of one more.
      "--b\r\n" + headers_of(8192) + "\r\n\r\nx\r\n--b--",
      "--b\r\n" + headers_of(8193) + "\r\n\r\nx\r\n--b--",
      many,
  };
  for (const std::string &body : bodies) {
    SCOPED_TRACE(body.substr(0, 60));
    std::vector<FormPart> whole;
    std::string whole_error;
    const bool whole_ok = parse_form(body, "b", whole, whole_error);
    // Each body is read whole, byte by byte, and split once at every inner offset: n + 1 ways for
    // n bytes.
    std::vector<std::vector<size_t>> ways = {{}, {}};
    for (size_t i = 1; i < body.size(); i++) ways[1].push_back(i);  // byte by byte
    for (size_t i = 1; i < body.size(); i++) ways.push_back({i});   // in two, cut anywhere
    for (const std::vector<size_t> &cuts : ways) {
      SCOPED_TRACE("cut at " + (cuts.empty() ? std::string("nothing")
                                             : std::to_string(cuts.front()) + " and " +
                                                   std::to_string(cuts.size() - 1) + " more"));
      const StreamedForm streamed = read_in_pieces(body, "b", cuts);
      ASSERT_EQ(streamed.ok, whole_ok) << streamed.error;
      // When the whole body is refused, only the error text has to match, since parts may stop at
      // different points.
      if (!whole_ok) {
        EXPECT_EQ(streamed.error, whole_error);
        continue;
      }
      ASSERT_EQ(streamed.parts.size(), whole.size());
      for (size_t i = 0; i < whole.size(); i++) {
        EXPECT_EQ(streamed.parts[i].name, whole[i].name);
        EXPECT_EQ(streamed.parts[i].filename, whole[i].filename);
        EXPECT_EQ(streamed.parts[i].content_type, whole[i].content_type);
        EXPECT_EQ(streamed.contents[i], whole[i].content);
      }
    }
  }
  // A content receiver that refuses stops the reading.
  FormReader::Callbacks refusing;
  refusing.content = [](std::string_view) { return false; };
  FormReader reader("b", refusing);
  // A refusing content callback makes feed return false, and finish stays false afterwards.
  EXPECT_FALSE(reader.feed("--b\r\n" + disposition + "\r\n\r\n" + std::string(100, 'x')));
  EXPECT_FALSE(reader.finish());
}

// The upload's file is named for its first bytes, however they arrive, and
// goes with the object.
TEST(UploadFile, WritesPiecesUnderTheSuffixOfTheFirstBytes) {
  const struct {
    std::vector<std::string> pieces;
    const char *suffix;
  } cases[] = {
      {{"f", "La", "C rest"}, ".flac"}, {{"OggS"}, ".ogg"}, {{"ID3", "..."}, ".mp3"},
      {{"RIFF....WAVE"}, ".wav"},       {{"ab"}, ".wav"},
  };
  for (const auto &c : cases) {
    std::string path, whole;
    {
      UploadFile upload;
      for (const std::string &piece : c.pieces) {
        ASSERT_TRUE(upload.write(piece)) << upload.error();
        whole += piece;
      }
      ASSERT_TRUE(upload.close()) << upload.error();
      path = upload.path();
      EXPECT_EQ(upload.size(), whole.size());
      ASSERT_GT(path.size(), std::string(c.suffix).size());
      EXPECT_EQ(path.substr(path.size() - std::string(c.suffix).size()), c.suffix);
      std::ifstream file(path, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), whole);
    }
    // The file was written inside the block above, and a nonzero access result after UploadFile's
    // destruction means the file is gone.
    EXPECT_NE(access(path.c_str(), F_OK), 0) << path << " was left behind";
  }
}
