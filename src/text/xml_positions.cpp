/*
 * Finds the byte range in the document text of each node of a libxml2 tree. The constructor scans
 * the raw text into a flat list of events: tags, runs of text, CDATA contents and references the
 * parser keeps as nodes. It then walks the tree in document order beside that list and records,
 * for each element, the bytes between its tags and, for each text-like child, its own bytes.
 * text() and inside() only read that map. If the walk disagrees anywhere, matched_ stays false and
 * both fall back to the whole document. text() also pairs each byte of a node's content with the
 * document bytes it was read from.
 */
#include "text/xml_positions.h"

#include <cstring>
#include <vector>

namespace {

// kStart, kEnd and kEmpty are tags (kEmpty is a self-closing "<x/>"); the other three are content.
enum class Kind { kStart, kEnd, kEmpty, kText, kCData, kEntity };

// A piece of markup or character data: a tag, a run of text, a CDATA
// section's content, a reference to an entity the parser keeps as a node.
struct Event {
  Kind kind;
  // For tags, the whole tag from '<' through '>'. For kCData, only the bytes between "<![CDATA["
  // and "]]>". For kEntity, '&' through ';'.
  size_t begin, end;
};

bool starts(const std::string &d, size_t at, const char *prefix) {
  return d.compare(at, std::strlen(prefix), prefix) == 0;
}

// The end of a tag or declaration starting at `at`: after its '>', quotes
// and a declaration's brackets skipped.
size_t tag_end(const std::string &d, size_t at) {
  // quote holds the open quote character, so a '>' inside an attribute value does not end the tag.
  // depth counts brackets, so a declaration with an internal subset such as "<!DOCTYPE d [<!ENTITY
  // e 'x'>]>" ends only at its last '>'.
  char quote = 0;
  int depth = 0;
  for (size_t i = at + 1; i < d.size(); i++) {
    const char c = d[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      depth++;
    } else if (c == ']') {
      depth--;
    } else if (c == '>' && depth <= 0) {
      return i + 1;
    }
  }
  // An unterminated tag runs to the end of the document.
  return d.size();
}

size_t after(const std::string &d, size_t at, const char *close) {
  // For example, with "<!--a-->" at 0, scanning from 4 finds "-->" at 5 and returns 8, the first
  // byte after the comment.
  const size_t found = d.find(close, at);
  return found == std::string::npos ? d.size() : found + std::strlen(close);
}

// References the parser replaces inside text (the five predefined entities
// and character references); any other stays a node of its own.
bool replaced_inside_text(const std::string &d, size_t at, size_t semi) {
  // The name between '&' and ';', so "&#233;" gives "#233" and counts as replaced.
  const std::string name = d.substr(at + 1, semi - at - 1);
  return !name.empty() && (name[0] == '#' || name == "amp" || name == "lt" || name == "gt" ||
                           name == "quot" || name == "apos");
}

std::vector<Event> scan(const std::string &d) {
  std::vector<Event> events;
  size_t text_start = 0;
  auto text_until = [&](size_t at) {
    // Only a non-empty run is emitted, so two pieces of markup side by side leave no empty text
    // event between them.
    if (at > text_start) events.push_back({Kind::kText, text_start, at});
  };
  for (size_t i = 0; i < d.size();) {
    if (d[i] == '&') {
      const size_t semi = d.find(';', i);
      // With no ';' anywhere after it, scanning stops, and everything from text_start on, later
      // markup included, becomes one final text event.
      if (semi == std::string::npos) break;
      // A replaced reference leaves text_start alone, so it stays inside the surrounding text run,
      // as its character does in the parser's text node. Any other reference splits the run.
      if (!replaced_inside_text(d, i, semi)) {
        text_until(i);
        events.push_back({Kind::kEntity, i, semi + 1});
        text_start = semi + 1;
      }
      i = semi + 1;
      continue;
    }
    if (d[i] != '<') {
      i++;
      continue;
    }
    text_until(i);
    // Comments, processing instructions and declarations produce no event; match() skips such
    // nodes in the tree for the same reason.
    if (starts(d, i, "<!--")) {
      i = after(d, i + 4, "-->");
    } else if (starts(d, i, "<![CDATA[")) {
      const size_t close = d.find("]]>", i + 9);
      const size_t end = close == std::string::npos ? d.size() : close;
      // An unterminated section's content runs to the end of the document.
      events.push_back({Kind::kCData, i + 9, end});
      i = after(d, end, "]]>");
    } else if (starts(d, i, "<?")) {
      i = after(d, i + 2, "?>");
    } else if (starts(d, i, "<!")) {
      i = tag_end(d, i);
    } else {
      const size_t end = tag_end(d, i);
      // For example, "<br/>" at 0 has end 5 and d[3] == '/', so it is kEmpty.
      const Kind kind = starts(d, i, "</")              ? Kind::kEnd
                        : end >= 2 && d[end - 2] == '/' ? Kind::kEmpty
                                                        : Kind::kStart;
      events.push_back({kind, i, end});
      i = end;
    }
    // The next run of text starts right after the markup just passed.
    text_start = i;
  }
  text_until(d.size());
  return events;
}

// Matches the element's subtree to the events from k on, recording content
// ranges; false at the first disagreement.
bool match(xmlNode *element, const std::vector<Event> &events, size_t &k,
           std::map<const xmlNode *, TextRange> &ranges) {
  auto range = [](size_t begin, size_t end) {
    return TextRange{static_cast<int32_t>(begin), static_cast<int32_t>(end)};
  };
  // Consumes the element's own tag, then each child's events, then its end tag, leaving k just
  // past the subtree.
  if (k >= events.size()) return false;
  const Event tag = events[k++];
  if (tag.kind == Kind::kEmpty) {
    // An empty element's content is zero bytes wide, at the end of its tag; the tree must then
    // show no children.
    ranges[element] = range(tag.end, tag.end);
    return element->children == nullptr;
  }
  if (tag.kind != Kind::kStart) return false;
  for (xmlNode *child = element->children; child; child = child->next) {
    Kind expected;
    switch (child->type) {
      case XML_ELEMENT_NODE:
        if (!match(child, events, k, ranges)) return false;
        continue;
      case XML_TEXT_NODE:
        expected = Kind::kText;
        break;
      case XML_CDATA_SECTION_NODE:
        expected = Kind::kCData;
        break;
      case XML_ENTITY_REF_NODE:
        expected = Kind::kEntity;
        break;
      default:
        continue;  // comments and processing instructions: not scanned
    }
    if (k >= events.size() || events[k].kind != expected) return false;
    // A text-like child's range is its event's bytes: for CDATA, the content without the
    // delimiters.
    ranges[child] = range(events[k].begin, events[k].end);
    k++;
  }
  if (k >= events.size() || events[k].kind != Kind::kEnd) return false;
  // For example, "<s>hi</s>" at 0 has its start tag end at 3 and its end tag begin at 5, so the
  // content is [3, 5).
  ranges[element] = range(tag.end, events[k].begin);
  k++;
  return true;
}

size_t utf8_length(unsigned char lead) {
  // Used only to keep together the bytes of the one character a reference stands for.
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

}  // namespace

// document_ is a reference, so the string passed in must outlive this object.
XmlPositions::XmlPositions(const std::string &document, xmlNode *root) : document_(document) {
  const std::vector<Event> events = scan(document);
  size_t k = 0;
  while (k < events.size() && events[k].kind != Kind::kStart && events[k].kind != Kind::kEmpty) k++;
  // With a null root, or on the first disagreement, matched_ stays false.
  matched_ = root && match(root, events, k, ranges_);
}

MappedText XmlPositions::text(xmlNode *node, const std::string &content) const {
  MappedText out;
  const auto found = ranges_.find(node);
  if (!matched_ || found == ranges_.end()) {
    // Without positions, every byte maps to the whole document.
    out.append(content, {0, static_cast<int32_t>(document_.size())});
    return out;
  }
  const TextRange raw = found->second;
  // Only a text node's content had references replaced; in CDATA, an '&' is an ordinary byte.
  const bool references = node->type == XML_TEXT_NODE;
  size_t r = static_cast<size_t>(raw.begin);
  const size_t end = static_cast<size_t>(raw.end);
  auto from = [](size_t begin, size_t stop) {
    return TextRange{static_cast<int32_t>(begin), static_cast<int32_t>(stop)};
  };
  for (size_t c = 0; c < content.size();) {
    // A reference maps one character of content to all of its bytes. For example, "&amp;" gives
    // "&" with a range of 5 bytes, and "&#233;" gives both bytes of "é" the same 6-byte range. A
    // ';' missing before the end makes the reference run to the end of the node.
    if (r < end && references && document_[r] == '&') {
      const size_t semi = document_.find(';', r);
      const size_t stop = semi == std::string::npos || semi >= end ? end : semi + 1;
      const size_t length =
          std::min(utf8_length(static_cast<unsigned char>(content[c])), content.size() - c);
      out.append(content.substr(c, length), from(r, stop));
      c += length;
      r = stop;
    } else if (r < end && document_[r] == '\r' && content[c] == '\n') {
      const size_t stop = r + 1 < end && document_[r + 1] == '\n' ? r + 2 : r + 1;
      out.append("\n", from(r, stop));
      c++;
      r = stop;
    } else if (r < end && document_[r] == content[c]) {
      out.append(content.substr(c, 1), from(r, r + 1));
      c++;
      r++;
    } else {
      out.append(content.substr(c), raw);  // not as scanned: the whole node
      break;
    }
  }
  return out;
}

TextRange XmlPositions::inside(xmlNode *element) const {
  const auto found = ranges_.find(element);
  if (!matched_ || found == ranges_.end()) return {0, static_cast<int32_t>(document_.size())};
  return found->second;
}
