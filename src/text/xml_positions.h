// Where the nodes of a parsed XML document lie in its text. libxml2's tree
// keeps line numbers only, so the document is scanned again (it is known to
// be well-formed by then) and its markup matched to the tree in document
// order: word timings of an SSML document point into the document.
#pragma once

#include "text/text_map.h"

#include <libxml/tree.h>

#include <map>
#include <string>

class XmlPositions {
 public:
  // Positions of the nodes under root, which was parsed from document.
  XmlPositions(const std::string &document, xmlNode *root);

  // A text or CDATA node's content, each byte with the bytes of the
  // document it was read from (an entity reference gives its character).
  MappedText text(xmlNode *node, const std::string &content) const;
  // The document bytes between an element's start and end tags.
  TextRange inside(xmlNode *element) const;

 private:
  const std::string &document_;
  std::map<const xmlNode *, TextRange> ranges_;  // content, for text and elements
  bool matched_ = false;                         // false: the scan disagreed with the tree
};
