// The host XML layer: loading (encodings, malformed documents, missing files, external
// entities), node handles and their lifetime, and the KEPMOXMLParserUtils look-ups, text
// conversions and failure output.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "KEPXMLLayer.h"
#include "TestSupport.h"

using namespace kepmo_test;

namespace {

struct Loaded {
  int status = -1;
  KEPIDOMDocument_var document;
  std::string error;
};

// Loads a file the way the import does: SAX2 factory, input source, DOM builder, the one
// validation option.
Loaded LoadPath(const std::string& path, const char* encoding = "") {
  Loaded out;
  KEPIXMLSAX2Factory_var sax;
  KEPIXMLDOMDocumentBuilder_var builder;
  EXPECT_EQ(CreateKEPIXMLSAX2Factory(CLSID_XML4C_SAX, sax), 0);
  EXPECT_EQ(CreateKEPIXMLDOMDocumentBuilder(CLSID_XML4C_DOM, builder), 0);
  KEPIXMLInputSource_var source;
  EXPECT_EQ(sax->CreateInputSourceFromFile(KEPUnicodeString(path.c_str()), encoding, source), 0);
  KEPListValKEPUnicodeString names, values;
  names.Append("KEPDoValidation");
  values.Append("false");
  out.status = builder->Parse(source, out.document, names, values, KEPIXMLEntityResolver_var(),
                              KEPIXMLErrorHandler_var());
  out.error = KEPIXMLDOMDocumentBuilder::GetLastError().Std();
  return out;
}

Loaded LoadText(const std::string& bytes) { return LoadPath(WriteTempFile(bytes, ".xml")); }

// The document element of a document text that must load.
KEPIDOMNode_var Root(const Loaded& loaded) {
  EXPECT_EQ(loaded.status, 0) << loaded.error;
  KEPIDOMNode_var doc = loaded.document;
  KEPIDOMNodeList_var children = doc->GetChildNodes();
  for (int i = 0; i < children->GetLength(); ++i) {
    if (children->Item(i)->GetNodeType() == KEP_DOM_ELEMENT_NODE) return children->Item(i);
  }
  ADD_FAILURE() << "no document element";
  return KEPIDOMNode_var();
}

std::string Attr(KEPMOXMLParserUtils& xml, const KEPIDOMNode_var& node, const char* name) {
  KEPUnicodeString text;
  if (!xml.GetNodeAttribute(node, name, text)) return "<none>";
  return text.Std();
}

std::string Text(KEPMOXMLParserUtils& xml, const KEPIDOMNode_var& node) {
  KEPUnicodeString text;
  EXPECT_TRUE(xml.GetNodeText(node, text));
  return text.Std();
}

// UTF-8 text (ASCII and two- and three-byte characters only) as UTF-16 code units.
std::string ToUtf16(const std::string& utf8, bool littleEndian, bool bom) {
  std::vector<unsigned> units;
  if (bom) units.push_back(0xFEFF);
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    unsigned cp;
    if (c < 0x80) {
      cp = c;
      i += 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = ((c & 0x1F) << 6) | (utf8[i + 1] & 0x3F);
      i += 2;
    } else {
      cp = ((c & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) | (utf8[i + 2] & 0x3F);
      i += 3;
    }
    units.push_back(cp);
  }
  std::string out;
  for (unsigned u : units) {
    char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
    out += littleEndian ? lo : hi;
    out += littleEndian ? hi : lo;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Building
// ---------------------------------------------------------------------------------------------

TEST(XmlLayerBuild, FactoriesAnswerOnlyTheirClassIds) {
  KEPIXMLSAX2Factory_var sax;
  KEPIXMLDOMDocumentBuilder_var builder;
  EXPECT_NE(CreateKEPIXMLSAX2Factory(CLSID_XML4C_DOM, sax), 0);
  EXPECT_TRUE(sax.IsNull());
  EXPECT_NE(CreateKEPIXMLDOMDocumentBuilder(CLSID_XML4C_SAX, builder), 0);
  EXPECT_TRUE(builder.IsNull());
  EXPECT_NE(CreateKEPIXMLSAX2Factory(KEPCLSID{12345}, sax), 0);
  EXPECT_EQ(CreateKEPIXMLSAX2Factory(CLSID_XML4C_SAX, sax), 0);
  EXPECT_FALSE(sax.IsNull());
  EXPECT_EQ(CreateKEPIXMLDOMDocumentBuilder(CLSID_XML4C_DOM, builder), 0);
  EXPECT_FALSE(builder.IsNull());
  KEPIXMLInputSource_var source;
  EXPECT_NE(sax->CreateInputSourceFromFile("x.xml", "EBCDIC", source), 0);
  EXPECT_TRUE(source.IsNull());
  EXPECT_EQ(sax->CreateInputSourceFromFile("x.xml", "utf-16le", source), 0);
  EXPECT_EQ(source->GetPath(), "x.xml");
}

TEST(XmlLayerBuild, OptionsAndHandlers) {
  const std::string path = WriteTempFile("<r/>", ".xml");
  struct Case {
    std::vector<const char*> names, values;
    bool resolver, handler;
    bool ok;
    const char* error;
  };
  const Case cases[] = {
      {{"KEPDoValidation"}, {"false"}, false, false, true, ""},
      {{}, {}, false, false, true, ""},
      {{"KEPDoValidation"},
       {"true"},
       false,
       false,
       false,
       "validation is not supported (KEPDoValidation=true)"},
      {{"KEPDoNamespaces"}, {"false"}, false, false, false, "unknown option: KEPDoNamespaces"},
      {{"KEPDoValidation"}, {}, false, false, false, "option names and values differ in number"},
      {{"KEPDoValidation"}, {"false"}, true, false, false, "entity resolvers are not supported"},
      {{"KEPDoValidation"}, {"false"}, false, true, false, "error handlers are not supported"},
  };
  const int liveBefore = KEPIXMLDOMDocumentBuilder::GetLiveDocuments();
  for (const Case& c : cases) {
    KEPIXMLSAX2Factory_var sax;
    KEPIXMLDOMDocumentBuilder_var builder;
    ASSERT_EQ(CreateKEPIXMLSAX2Factory(CLSID_XML4C_SAX, sax), 0);
    ASSERT_EQ(CreateKEPIXMLDOMDocumentBuilder(CLSID_XML4C_DOM, builder), 0);
    KEPIXMLInputSource_var source;
    ASSERT_EQ(sax->CreateInputSourceFromFile(path.c_str(), "", source), 0);
    KEPListValKEPUnicodeString names, values;
    for (const char* n : c.names) names.Append(n);
    for (const char* v : c.values) values.Append(v);
    KEPIXMLEntityResolver_var resolver;
    KEPIXMLErrorHandler_var handler;
    if (c.resolver) resolver.Adopt(new KEPIXMLEntityResolver());
    if (c.handler) handler.Adopt(new KEPIXMLErrorHandler());
    KEPIDOMDocument_var document;
    const int status = builder->Parse(source, document, names, values, resolver, handler);
    EXPECT_EQ(status == 0, c.ok) << c.error;
    EXPECT_EQ(document.IsNull(), !c.ok);
    EXPECT_EQ(KEPIXMLDOMDocumentBuilder::GetLastError(), c.error);
  }
  EXPECT_EQ(KEPIXMLDOMDocumentBuilder::GetLiveDocuments(), liveBefore);
}

TEST(XmlLayerBuild, MissingFileAndDirectory) {
  const int liveBefore = KEPIXMLDOMDocumentBuilder::GetLiveDocuments();
  Loaded missing = LoadPath("/nonexistent-dir/none.xml");
  EXPECT_NE(missing.status, 0);
  EXPECT_TRUE(missing.document.IsNull());
  EXPECT_EQ(missing.error, "cannot open file: No such file or directory");
  Loaded directory = LoadPath(KEPMO_TEST_DATA_DIR);
  EXPECT_NE(directory.status, 0);
  EXPECT_EQ(directory.error, "cannot open file: Is a directory");
  // A success afterwards clears the reason.
  EXPECT_EQ(LoadText("<r/>").error, "");
  EXPECT_EQ(KEPIXMLDOMDocumentBuilder::GetLiveDocuments(), liveBefore);
}

TEST(XmlLayerBuild, NotWellFormedGivesLineAndColumn) {
  struct Case {
    std::string bytes;
    const char* error;
  };
  const std::string mismatch = "<a>\n  <b>x</a>\n";
  // Lines count LF, CR LF and CR once each; columns count characters (a BOM is none), up to
  // the character where the parser stopped.
  const Case cases[] = {
      {mismatch, "line 2, column 9: Start-end tags mismatch"},
      {"<a>\r\n\r\n\t<b>\xc3\xa9\xe2\x82\xac</a>", "line 3, column 9: Start-end tags mismatch"},
      {"\xef\xbb\xbf<a>\n<b></a>", "line 2, column 6: Start-end tags mismatch"},
      {"<a x='1>\n", "line 1, column 7: Error parsing element attribute"},
      {"<a>", "line 1, column 3: Start-end tags mismatch"},
      {"", "line 1, column 1: No document element found"},
      {"  \n ", "line 2, column 1: No document element found"},
      {"<a/>\n <b/>", "line 2, column 2: More than one document element"},
      {ToUtf16(mismatch, true, false), "line 2, column 9: Start-end tags mismatch"},
      {ToUtf16(mismatch, false, true), "line 2, column 9: Start-end tags mismatch"},
  };
  const int liveBefore = KEPIXMLDOMDocumentBuilder::GetLiveDocuments();
  for (const Case& c : cases) {
    Loaded loaded = LoadText(c.bytes);
    EXPECT_NE(loaded.status, 0) << c.error;
    EXPECT_TRUE(loaded.document.IsNull());
    EXPECT_EQ(loaded.error, c.error);
  }
  EXPECT_EQ(KEPIXMLDOMDocumentBuilder::GetLiveDocuments(), liveBefore);
}

// A stream without a size (a pipe) loads as a file does, and a failure in it is still placed
// although it cannot be read a second time.
TEST(XmlLayerBuild, PipesLoadAndPlaceFailures) {
  struct Case {
    std::string bytes;
    const char* error;  // "" for a document that loads
  };
  // More than one read buffer of text before the fault.
  const std::string big = "<r>" + std::string(200000, ' ') + "\n<a>x</r>";
  const Case cases[] = {
      {"<r><a>text</a></r>", ""},
      {big, "line 2, column 7: Start-end tags mismatch"},
      {ToUtf16("<a>\n<b></a>", true, true), "line 2, column 6: Start-end tags mismatch"}};
  for (const Case& c : cases) {
    const std::string path = WriteTempFile("", ".fifo");
    std::remove(path.c_str());
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    std::thread writer([&] { std::ofstream(path, std::ios::binary) << c.bytes; });
    Loaded loaded = LoadPath(path);
    writer.join();
    std::remove(path.c_str());
    EXPECT_EQ(loaded.status == 0, *c.error == '\0') << c.error;
    EXPECT_EQ(loaded.error, c.error);
    if (loaded.status == 0) {
      KEPMOXMLParserUtils xml;
      EXPECT_EQ(Text(xml, xml.FindNode(Root(loaded), "a", 0, 0, nullptr)), "text");
    }
  }
}

// Files of a megabyte and more are parsed in place of a private mapping of the file: the text
// reads as from a smaller file (escapes, CR LF, CDATA), the file itself is left as it was,
// the nodes keep the mapping alive, and a failure far into such a file is placed.
TEST(XmlLayerBuild, LargeFilesLoadAsSmallOnes) {
  const int liveBefore = KEPIXMLDOMDocumentBuilder::GetLiveDocuments();
  const std::string filler(3 << 20, ' ');
  const std::string bytes = "<r>" + filler + "<a>x &amp; y\r\nz</a><b><![CDATA[<c>]]></b>" + filler + "</r>";
  const std::string path = WriteTempFile(bytes, ".xml");
  KEPIDOMNode_var a;
  {
    Loaded loaded = LoadPath(path);
    ASSERT_EQ(loaded.status, 0) << loaded.error;
    KEPMOXMLParserUtils xml;
    a = xml.FindNode(Root(loaded), "a", 0, 0, nullptr);
    EXPECT_EQ(Text(xml, xml.FindNode(Root(loaded), "b", 0, 0, nullptr)), "<c>");
  }
  EXPECT_EQ(KEPIXMLDOMDocumentBuilder::GetLiveDocuments(), liveBefore + 1);
  KEPMOXMLParserUtils xml;
  const char* view = nullptr;
  size_t length = 0;
  ASSERT_TRUE(xml.GetNodeTextView(a, view, length));
  EXPECT_EQ(std::string(view, length), "x & y\nz");
  a = KEPIDOMNode_var();
  EXPECT_EQ(KEPIXMLDOMDocumentBuilder::GetLiveDocuments(), liveBefore);
  EXPECT_EQ(ReadFile(path), bytes);  // parsing wrote only to its private copy

  struct Case {
    std::string bytes;
    const char* error;
  } cases[] = {{"<r>" + filler + "\n <a>x</r>", "line 2, column 8: Start-end tags mismatch"},
               {ToUtf16("<r>" + std::string(1 << 20, ' ') + "\n<a></r>", true, true),
                "line 2, column 6: Start-end tags mismatch"}};
  for (const Case& c : cases) {
    Loaded loaded = LoadText(c.bytes);
    EXPECT_NE(loaded.status, 0);
    EXPECT_EQ(loaded.error, c.error);
  }
  EXPECT_EQ(KEPIXMLDOMDocumentBuilder::GetLiveDocuments(), liveBefore);
}

// The bulk texts of a large document are read one after another; once the next is asked for,
// the pages of the one before are given back (a view of it given before is then not to be
// read). Asked for again, as a view or as a copy, in any order, each gives the same text, also
// where parsing had rewritten it (character references, CR LF line ends) and where the next
// text begins on the same page.
TEST(XmlLayerBuild, BulkTextsReadAgainAfterTheNext) {
  std::string first, firstText, second;
  for (int i = 0; first.size() < (3u << 20); ++i) {
    first += std::to_string(i) + (i % 5000 == 0 ? " &#32;&amp;\r\n" : " ");
    firstText += std::to_string(i) + (i % 5000 == 0 ? "  &\n" : " ");
  }
  for (int i = 0; second.size() < (2u << 20); ++i) second += std::to_string(i % 7) + ".5 ";
  const std::string path =
      WriteTempFile("<r><a>" + first + "</a><b>" + second + "</b><c>" + second + "</c></r>", ".xml");
  Loaded loaded = LoadPath(path);
  ASSERT_EQ(loaded.status, 0) << loaded.error;
  KEPMOXMLParserUtils xml;
  KEPIDOMNode_var root = Root(loaded);
  // The view of the named text, with a mark where it is not followed by a NUL.
  auto view = [&](const char* name) {
    const char* text = nullptr;
    size_t length = 0;
    if (!xml.GetNodeTextView(xml.FindNode(root, name, 0, 0, nullptr), text, length)) return std::string("<none>");
    return std::string(text, length) + (text[length] == '\0' ? "" : "<no NUL>");
  };
  auto copy = [&](const char* name) { return Text(xml, xml.FindNode(root, name, 0, 0, nullptr)); };
  EXPECT_EQ(view("a"), firstText);
  EXPECT_EQ(view("b"), second);
  EXPECT_EQ(view("c"), second);
  EXPECT_EQ(view("a"), firstText);
  EXPECT_EQ(copy("b"), second);
  EXPECT_EQ(view("c"), second);
  EXPECT_EQ(view("b"), second);
  EXPECT_EQ(copy("a"), firstText);
  EXPECT_EQ(view("a"), firstText);
}

TEST(XmlLayerBuild, EncodingsGiveUtf8Text) {
  // "é" and "€": two- and three-byte characters, in an attribute and in text.
  const std::string utf8 = "<?xml version=\"1.0\"?>\n<r a=\"\xc3\xa9\">x\xe2\x82\xacy</r>";
  struct Case {
    const char* what;
    std::string bytes;
    const char* encoding;
  };
  const Case cases[] = {
      {"UTF-8", utf8, ""},
      {"UTF-8 with BOM", "\xef\xbb\xbf" + utf8, ""},
      {"UTF-16 LE", ToUtf16(utf8, true, false), ""},
      {"UTF-16 LE with BOM", ToUtf16(utf8, true, true), ""},
      {"UTF-16 BE", ToUtf16(utf8, false, false), ""},
      {"UTF-16 BE with BOM", ToUtf16(utf8, false, true), ""},
      {"UTF-16 LE named", ToUtf16(utf8, true, false), "UTF-16LE"},
      {"UTF-16 without declaration", ToUtf16("<r a=\"\xc3\xa9\">x\xe2\x82\xacy</r>", false, false),
       ""},
  };
  KEPMOXMLParserUtils xml;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Loaded loaded = LoadPath(WriteTempFile(c.bytes, ".xml"), c.encoding);
    ASSERT_EQ(loaded.status, 0) << loaded.error;
    KEPIDOMNode_var root = Root(loaded);
    EXPECT_EQ(root->GetNodeName(), "r");
    EXPECT_EQ(Attr(xml, root, "a"), "\xc3\xa9");
    EXPECT_EQ(Text(xml, root), "x\xe2\x82\xacy");
  }
}

TEST(XmlLayerBuild, ExternalEntitiesAreNeverRead) {
  Loaded loaded = LoadPath(DataPath("xml_external_entity.xml"));
  ASSERT_EQ(loaded.status, 0) << loaded.error;
  KEPMOXMLParserUtils xml;
  KEPIDOMNode_var doc = loaded.document;
  // No DOCTYPE node: the document holds its element only.
  KEPIDOMNodeList_var top = doc->GetChildNodes();
  ASSERT_EQ(top->GetLength(), 1);
  KEPIDOMNode_var root = top->Item(0);
  EXPECT_EQ(root->GetNodeName(), "r");
  // The references stay as they were written; nothing of the referenced files comes in.
  EXPECT_EQ(Text(xml, root), "&ext;");
  EXPECT_EQ(Attr(xml, root, "a"), "&ext;");
  EXPECT_EQ(Text(xml, xml.FindNode(root, "b", 0, 0, nullptr)), "&abs;");
  EXPECT_EQ(ReadFile(DataPath("xml_secret.txt")), "TOP-SECRET-CONTENT\n");
}

// ---------------------------------------------------------------------------------------------
// Nodes and handles
// ---------------------------------------------------------------------------------------------

TEST(XmlLayerNodes, NamesTypesAndChildren) {
  Loaded loaded = LoadPath(DataPath("xml_dom.xml"));
  ASSERT_EQ(loaded.status, 0) << loaded.error;
  KEPIDOMNode_var doc = loaded.document;
  EXPECT_EQ(doc->GetNodeName(), "#document");
  EXPECT_EQ(doc->GetNodeType(), KEP_DOM_DOCUMENT_NODE);
  // Declaration, DOCTYPE, comments and processing instructions are not kept.
  KEPIDOMNodeList_var top = doc->GetChildNodes();
  ASSERT_EQ(top->GetLength(), 1);
  KEPIDOMNode_var root = top->Item(0);
  EXPECT_EQ(root->GetNodeName(), "root");
  EXPECT_EQ(root->GetNodeType(), KEP_DOM_ELEMENT_NODE);

  KEPIDOMNodeList_var children = root->GetChildNodes();
  ASSERT_EQ(children->GetLength(), 3);
  const struct {
    const char* name;
    int type;
    const char* data;  // null: not text
  } expected[] = {{"#text", KEP_DOM_TEXT_NODE, "text"},
                  {"#cdata-section", KEP_DOM_CDATA_SECTION_NODE, " <raw> "},
                  {"leaf", KEP_DOM_ELEMENT_NODE, nullptr}};
  for (int i = 0; i < 3; ++i) {
    KEPIDOMNode_var child = children->Item(i);
    EXPECT_EQ(child->GetNodeName(), expected[i].name);
    EXPECT_EQ(child->GetNodeType(), expected[i].type);
    KEPIDOMText_var text(child);
    EXPECT_EQ(text.IsNull(), expected[i].data == nullptr);
    if (expected[i].data) {
      EXPECT_EQ(text->GetData(), expected[i].data);
    }
  }
  EXPECT_TRUE(children->Item(-1).IsNull());
  EXPECT_TRUE(children->Item(3).IsNull());
  EXPECT_TRUE(children->Item(0) == children->Item(0));
  EXPECT_FALSE(children->Item(0) == children->Item(1));

  // An empty handle answers as a node without name, children or text.
  KEPIDOMNode_var none;
  EXPECT_EQ(none->GetNodeName(), "");
  EXPECT_EQ(none->GetNodeType(), 0);
  EXPECT_EQ(none->GetChildNodes()->GetLength(), 0);
  EXPECT_TRUE(KEPIDOMText_var(none).IsNull());
  EXPECT_EQ(KEPIDOMText_var(none)->GetData(), "");
  EXPECT_TRUE(KEPIDOMNode_var(KEPIDOMDocument_var()).IsNull());
}

TEST(XmlLayerNodes, WhiteSpaceTextIsKept) {
  KEPIDOMNode_var root = Root(LoadText("<r>\n  <a/>\n  <b/>\n</r>"));
  KEPIDOMNodeList_var children = root->GetChildNodes();
  ASSERT_EQ(children->GetLength(), 5);
  EXPECT_EQ(KEPIDOMText_var(children->Item(0))->GetData(), "\n  ");
  EXPECT_EQ(children->Item(1)->GetNodeName(), "a");
  EXPECT_EQ(children->Item(3)->GetNodeName(), "b");
  EXPECT_EQ(KEPIDOMText_var(children->Item(4))->GetData(), "\n");
}

TEST(XmlLayerNodes, HandlesKeepTheDocumentAlive) {
  const int liveBefore = KEPIXMLDOMDocumentBuilder::GetLiveDocuments();
  KEPIDOMNode_var root;
  KEPIDOMNodeList_var list;
  {
    Loaded loaded = LoadText("<r><a>one</a><b>two</b></r>");
    ASSERT_EQ(loaded.status, 0);
    EXPECT_EQ(KEPIXMLDOMDocumentBuilder::GetLiveDocuments(), liveBefore + 1);
    root = Root(loaded);
  }
  // The document handle is gone; the node handle holds the document.
  EXPECT_EQ(KEPIXMLDOMDocumentBuilder::GetLiveDocuments(), liveBefore + 1);
  list = root->GetChildNodes();
  KEPIDOMNode_var copy = root;
  root = KEPIDOMNode_var();
  copy = copy;  // self-assignment keeps the reference
  EXPECT_EQ(KEPIXMLDOMDocumentBuilder::GetLiveDocuments(), liveBefore + 1);
  copy = KEPIDOMNode_var();
  // Now only the list holds it.
  EXPECT_EQ(KEPIXMLDOMDocumentBuilder::GetLiveDocuments(), liveBefore + 1);
  KEPIDOMText_var text(list->Item(1)->GetChildNodes()->Item(0));
  list = KEPIDOMNodeList_var();
  EXPECT_EQ(KEPIXMLDOMDocumentBuilder::GetLiveDocuments(), liveBefore + 1);
  EXPECT_EQ(text->GetData(), "two");
  text = KEPIDOMText_var(KEPIDOMNode_var());
  EXPECT_EQ(KEPIXMLDOMDocumentBuilder::GetLiveDocuments(), liveBefore);
}

// ---------------------------------------------------------------------------------------------
// Look-ups
// ---------------------------------------------------------------------------------------------

TEST(XmlLayerFind, FindNodeIndexStartAndPosition) {
  // Positions: 0 " ", 1 a0, 2 b, 3 " ", 4 a1, 5 "t", 6 a2, 7 c (holding another a).
  Loaded loaded =
      LoadText("<r> <a i=\"0\"/><b/> <a i=\"1\"/>t<a i=\"2\"/><c><a i=\"inner\"/></c></r>");
  KEPIDOMNode_var root = Root(loaded);
  KEPMOXMLParserUtils xml;
  struct Case {
    const char* name;
    int index, start;
    const char* found;  // the `i` attribute, or null for none
    int pos;
  };
  const Case cases[] = {
      {"a", 0, 0, "0", 1},        {"a", 1, 0, "1", 4},      {"a", 2, 0, "2", 6},
      {"a", 3, 0, nullptr, -1},   {"a", 0, 2, "1", 4},      {"a", 1, 2, "2", 6},
      {"a", 0, 4, "1", 4},        {"a", 0, 5, "2", 6},      {"a", 0, 7, nullptr, -1},
      {"a", 0, 100, nullptr, -1}, {"a", 0, -3, "0", 1},     {"a", -1, 0, nullptr, -1},
      {"b", 0, 0, "<none>", 2},   {"c", 0, 0, "<none>", 7}, {"#text", 0, 0, nullptr, -1},
      {"A", 0, 0, nullptr, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.index) + " " +
                 std::to_string(c.start));
    int pos = -1;
    KEPIDOMNode_var n = xml.FindNode(root, c.name, c.index, c.start, &pos);
    EXPECT_EQ(n.IsNull(), c.found == nullptr);
    if (c.found) {
      EXPECT_EQ(Attr(xml, n, "i"), c.found);
    }
    EXPECT_EQ(pos, c.pos);
  }
  EXPECT_TRUE(xml.FindNode(KEPIDOMNode_var(), "a", 0, 0, nullptr).IsNull());
  EXPECT_TRUE(xml.FindNode(root, nullptr, 0, 0, nullptr).IsNull());
  // A text node has no children to find.
  EXPECT_TRUE(xml.FindNode(root->GetChildNodes()->Item(0), "a", 0, 0, nullptr).IsNull());
  // The document's element is found from the document node.
  EXPECT_EQ(xml.FindNode(loaded.document, "r", 0, 0, nullptr), root);
}

// Both sequential forms over many children, with nested look-ups on other nodes and a
// different name on the same node in between; every result is checked.
TEST(XmlLayerFind, SequentialScansOverManyChildren) {
  const int kCount = 10000;
  std::string text = "<r>\n";
  for (int i = 0; i < kCount; ++i) {
    text += "  <item n=\"" + std::to_string(i) + "\"><sub/></item>\n";
    if (i % 3 == 0) text += "  <other/>\n";
  }
  text += "</r>";
  KEPIDOMNode_var root = Root(LoadText(text));
  KEPMOXMLParserUtils xml;
  KEPIDOMNodeList_var children = root->GetChildNodes();
  std::vector<int> positions;
  for (int p = 0; p < children->GetLength(); ++p) {
    if (children->Item(p)->GetNodeName() == "item") positions.push_back(p);
  }
  ASSERT_EQ(static_cast<int>(positions.size()), kCount);

  for (int i = 0; i < kCount; ++i) {
    int pos = -1;
    KEPIDOMNode_var item = xml.FindNode(root, "item", i, 0, &pos);
    ASSERT_FALSE(item.IsNull()) << i;
    ASSERT_EQ(Attr(xml, item, "n"), std::to_string(i));
    ASSERT_EQ(pos, positions[i]);
    ASSERT_FALSE(xml.FindNode(item, "sub", 0, 0, nullptr).IsNull());
  }
  EXPECT_TRUE(xml.FindNode(root, "item", kCount, 0, nullptr).IsNull());

  int p = -1;
  for (int i = 0; i < kCount; ++i) {
    KEPIDOMNode_var item = xml.FindNode(root, "item", 0, p + 1, &p);
    ASSERT_FALSE(item.IsNull()) << i;
    ASSERT_EQ(Attr(xml, item, "n"), std::to_string(i));
    ASSERT_EQ(p, positions[i]);
    ASSERT_FALSE(xml.FindNode(item, "sub", 0, 0, nullptr).IsNull());
    if (i % 100 == 0) {
      ASSERT_FALSE(xml.FindNode(root, "other", 0, 0, nullptr).IsNull());
    }
  }
  const int last = p;
  EXPECT_TRUE(xml.FindNode(root, "item", 0, p + 1, &p).IsNull());
  EXPECT_EQ(p, last);  // unchanged when nothing is found

  // Going back after a scan still answers right.
  int pos = -1;
  EXPECT_EQ(Attr(xml, xml.FindNode(root, "item", 5, 0, &pos), "n"), "5");
  EXPECT_EQ(pos, positions[5]);
  EXPECT_EQ(Attr(xml, xml.FindNode(root, "item", 0, positions[7], &pos), "n"), "7");
  EXPECT_EQ(Attr(xml, xml.FindNode(root, "item", 1, positions[2], &pos), "n"), "3");
  // Just below a remembered position (reached by walking back from it).
  xml.FindNode(root, "item", kCount - 1, 0, nullptr);
  EXPECT_EQ(Attr(xml, xml.FindNode(root, "item", 0, positions[kCount - 3] - 1, &pos), "n"),
            std::to_string(kCount - 3));
  EXPECT_EQ(pos, positions[kCount - 3]);
}

// A recursive walk, as the scene reader does it: each level scans its children with a start
// position while the levels below scan theirs. Deeper than the look-up cache is wide, so the
// cursors of outer levels are pushed out and must be found again.
int CountByScan(KEPMOXMLParserUtils& xml, const KEPIDOMNode_var& node, std::string& order) {
  int count = 0;
  int p = -1;
  for (KEPIDOMNode_var child = xml.FindNode(node, "node", 0, 0, &p); !child.IsNull();
       child = xml.FindNode(node, "node", 0, p + 1, &p)) {
    order += Attr(xml, child, "id") + " ";
    count += 1 + CountByScan(xml, child, order);
  }
  return count;
}

TEST(XmlLayerFind, NestedScansDeeperThanTheCache) {
  // Level k holds a leaf, then the next level, then another leaf; 300 levels.
  const int kDepth = 300;
  std::string text, want;
  for (int k = 0; k < kDepth; ++k) {
    const std::string n = std::to_string(k);
    text += "<node id=\"" + n + "\"> <node id=\"a" + n + "\"/> ";
    want += n + " a" + n + " ";
  }
  for (int k = kDepth - 1; k >= 0; --k) {
    text += " <node id=\"b" + std::to_string(k) + "\"/></node>";
    want += "b" + std::to_string(k) + " ";
  }
  Loaded loaded = LoadText("<r>" + text + "</r>");
  KEPMOXMLParserUtils xml;
  std::string order;
  EXPECT_EQ(CountByScan(xml, Root(loaded), order), 3 * kDepth);
  // The document order of a depth-first walk.
  EXPECT_EQ(order, want);
}

// A look-up cache never carries results from one document to the next, even when the new
// document's storage takes the old one's place (node for node, the second document's third
// child sits where the first one's second `a` was).
TEST(XmlLayerFind, FindNodeAcrossDocuments) {
  KEPMOXMLParserUtils xml;
  for (int round = 0; round < 3; ++round) {
    int pos = -1;
    {
      KEPIDOMNode_var root = Root(LoadText("<r><a/><b/><a/></r>"));
      ASSERT_FALSE(xml.FindNode(root, "a", 1, 0, &pos).IsNull());
      EXPECT_EQ(pos, 2);
      ASSERT_FALSE(xml.FindNode(root, "b", 0, 0, &pos).IsNull());
      EXPECT_EQ(pos, 1);
    }
    KEPIDOMNode_var root = Root(LoadText("<r><b/><b/><a/><a/></r>"));
    ASSERT_FALSE(xml.FindNode(root, "a", 1, 0, &pos).IsNull());
    EXPECT_EQ(pos, 3);
    EXPECT_TRUE(xml.FindNode(root, "b", 0, 2, &pos).IsNull());
    ASSERT_FALSE(xml.FindNode(root, "a", 0, 0, &pos).IsNull());
    EXPECT_EQ(pos, 2);
  }
}

TEST(XmlLayerFind, FindChildWithAttribute) {
  KEPIDOMNode_var root =
      Root(LoadText("<r><input semantic=\"A\" k=\"1\"/><other semantic=\"B\"/><input/>"
                    "<input semantic=\"B\" k=\"2\"/><input semantic=\"B\" k=\"3\"/></r>"));
  KEPMOXMLParserUtils xml;
  struct Case {
    const char* child;
    const char* attribute;
    const char* value;
    const char* k;  // null: none
  } cases[] = {{"input", "semantic", "B", "2"},      {"input", "semantic", "A", "1"},
               {"input", "semantic", "b", nullptr},  {"input", "semantic", "C", nullptr},
               {"other", "semantic", "B", "<none>"}, {"input", "missing", "", nullptr}};
  for (const Case& c : cases) {
    KEPIDOMNode_var out = root;  // must be replaced
    const bool found = xml.FindChildWithAttribute(root, c.child, c.attribute, c.value, out);
    EXPECT_EQ(found, c.k != nullptr) << c.child << " " << c.value;
    EXPECT_EQ(out.IsNull(), c.k == nullptr);
    if (c.k) {
      EXPECT_EQ(Attr(xml, out, "k"), c.k);
    }
  }
  KEPIDOMNode_var out = root;
  EXPECT_FALSE(xml.FindChildWithAttribute(KEPIDOMNode_var(), "input", "semantic", "B", out));
  EXPECT_TRUE(out.IsNull());
  // The result may replace the node it was searched in.
  out = root;
  EXPECT_TRUE(xml.FindChildWithAttribute(out, "input", "semantic", "A", out));
  EXPECT_EQ(Attr(xml, out, "k"), "1");
}

TEST(XmlLayerFind, AttributesAndIntegerAttributes) {
  struct Case {
    const char* text;
    bool ok;
    int value;
  } cases[] = {{"12", true, 12},
               {" 12", true, 12},
               {"+3", true, 3},
               {"-4", true, -4},
               {"", true, 0},
               {"1a", false, 0},
               {"99999999999", false, 0},
               {"2147483647", true, INT_MAX},
               {"-2147483648", true, INT_MIN},
               {"2147483648", false, 0},
               {"12 ", false, 0},
               {" ", false, 0},
               {"+-1", false, 0},
               {"0x10", false, 0},
               {"\t\n7", true, 7},
               {"1.0", false, 0}};
  std::string doc = "<r";
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    doc += " v" + std::to_string(i) + "=\"" + cases[i].text + "\"";
  }
  doc += "/>";
  KEPIDOMNode_var root = Root(LoadText(doc));
  KEPMOXMLParserUtils xml;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    const std::string name = "v" + std::to_string(i);
    int value = -777;
    EXPECT_EQ(xml.GetNodeIntAttribute(root, name.c_str(), value) != 0, c.ok);
    EXPECT_EQ(value, c.ok ? c.value : -777);  // unchanged on failure
    KEPUnicodeString text("stale");
    EXPECT_TRUE(xml.GetNodeAttribute(root, name.c_str(), text));
    // Attribute values are normalised: the tab and line feed read as blanks.
    EXPECT_EQ(text, std::strcmp(c.text, "\t\n7") == 0 ? "  7" : c.text);
  }
  KEPUnicodeString text("stale");
  int value = -777;
  EXPECT_FALSE(xml.GetNodeAttribute(root, "absent", text));
  EXPECT_EQ(text, "");
  EXPECT_FALSE(xml.GetNodeIntAttribute(root, "absent", value));
  EXPECT_EQ(value, -777);
  EXPECT_FALSE(xml.GetNodeAttribute(KEPIDOMNode_var(), "v0", text));
  EXPECT_FALSE(xml.GetNodeIntAttribute(KEPIDOMNode_var(), "v0", value));
}

TEST(XmlLayerFind, GetNodeTextJoinsTextAndCData) {
  Loaded loaded =
      LoadText("<r>a&lt;&#65;<![CDATA[ <b>&amp; ]]>c<x>inner</x>d<!-- gone -->e<empty/></r>");
  KEPIDOMNode_var root = Root(loaded);
  KEPMOXMLParserUtils xml;
  EXPECT_EQ(Text(xml, root), "a<A <b>&amp; cde");
  EXPECT_EQ(Text(xml, xml.FindNode(root, "empty", 0, 0, nullptr)), "");
  EXPECT_EQ(Text(xml, xml.FindNode(root, "x", 0, 0, nullptr)), "inner");
  // The document node holds no text of its own.
  EXPECT_EQ(Text(xml, loaded.document), "");
  // A text node's text is its data.
  EXPECT_EQ(Text(xml, root->GetChildNodes()->Item(0)), "a<A");
  KEPUnicodeString text("stale");
  EXPECT_FALSE(xml.GetNodeText(KEPIDOMNode_var(), text));
  EXPECT_EQ(text, "");
}

// The view is the text GetNodeText gives wherever that text is one piece, without a copy, and
// stays valid as long as a handle of the document lives; a text of several pieces is refused.
TEST(XmlLayerFind, GetNodeTextViewOfOnePiece) {
  KEPMOXMLParserUtils xml;
  const char* view = nullptr;
  size_t length = 99;
  KEPIDOMNode_var inner, p, whole;
  {
    Loaded loaded = LoadText(
        "<r>a<![CDATA[b]]><x>in&amp;ner</x><p> 1 2\n3 </p><c><![CDATA[ <raw> ]]></c><e/><w>  </w>"
        "<s>one<!-- gone -->two</s></r>");
    KEPIDOMNode_var root = Root(loaded);
    struct Case {
      const char* element;
      bool whole;  // one piece
    } cases[] = {{"x", true}, {"p", true}, {"c", true}, {"e", true}, {"w", true}, {"s", false}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.element);
      KEPIDOMNode_var node = xml.FindNode(root, c.element, 0, 0, nullptr);
      ASSERT_FALSE(node.IsNull());
      view = nullptr;
      EXPECT_EQ(xml.GetNodeTextView(node, view, length) != 0, c.whole);
      ASSERT_NE(view, nullptr);
      if (c.whole) {
        EXPECT_EQ(std::string(view, length), Text(xml, node));
        EXPECT_EQ(view[length], '\0');
      } else {
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(Text(xml, node), "onetwo");
      }
    }
    // Text and CDATA children together are two pieces; a text node is its own piece.
    EXPECT_FALSE(xml.GetNodeTextView(root, view, length));
    EXPECT_TRUE(xml.GetNodeTextView(root->GetChildNodes()->Item(1), view, length));
    EXPECT_EQ(std::string(view, length), "b");
    // The document node has no text child: the empty view.
    EXPECT_TRUE(xml.GetNodeTextView(loaded.document, view, length));
    EXPECT_EQ(length, 0u);
    inner = xml.FindNode(root, "x", 0, 0, nullptr);
    p = xml.FindNode(root, "p", 0, 0, nullptr);
  }
  // The document handle is gone; the node handles keep the text alive.
  ASSERT_TRUE(xml.GetNodeTextView(p, view, length));
  EXPECT_EQ(std::string(view, length), " 1 2\n3 ");
  int found = 0;
  double numbers[3];
  EXPECT_TRUE(KEPMOXMLParserUtils::ParseDoubleArray(view, length, numbers, 3, found));
  EXPECT_EQ(found, 3);
  EXPECT_EQ(numbers[2], 3.0);
  ASSERT_TRUE(xml.GetNodeTextView(inner->GetChildNodes()->Item(0), view, length));
  EXPECT_EQ(std::string(view, length), "in&ner");
  view = nullptr;
  EXPECT_FALSE(xml.GetNodeTextView(whole, view, length));
  EXPECT_EQ(length, 0u);
  EXPECT_NE(view, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Text conversions
// ---------------------------------------------------------------------------------------------

TEST(XmlLayerText, TokenizeRunsOfWhiteSpace) {
  struct Case {
    const char* text;
    std::vector<std::string> tokens;
  } cases[] = {{"a b c", {"a", "b", "c"}},
               {"  a  b\t\nc\r\n ", {"a", "b", "c"}},
               {"", {}},
               {" \t\r\n ", {}},
               {"single", {"single"}},
               {"1,2 x\xc3\xa9y", {"1,2", "x\xc3\xa9y"}}};
  for (const Case& c : cases) {
    KEPListValKEPUnicodeString list;
    list.Append("kept");
    KEPMOXMLParserUtils::Tokenize(c.text, ' ', list);
    ASSERT_EQ(list.Size(), 1 + static_cast<int>(c.tokens.size())) << c.text;
    EXPECT_EQ(list[1], "kept");
    for (size_t i = 0; i < c.tokens.size(); ++i)
      EXPECT_EQ(list[2 + static_cast<int>(i)], c.tokens[i].c_str());
    EXPECT_EQ(KEPMOXMLParserUtils::CountTokens(c.text, std::strlen(c.text)),
              static_cast<int>(c.tokens.size()));
  }
  EXPECT_EQ(KEPMOXMLParserUtils::CountTokens(nullptr, 0), 0);
  // The length bounds the text: nothing after it is looked at.
  EXPECT_EQ(KEPMOXMLParserUtils::CountTokens("ab cd", 4), 2);
}

TEST(XmlLayerText, ConvertDoubleForms) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    bool ok;
    double value;
  } cases[] = {
      {"0", true, 0},           {"12", true, 12},
      {"-3.25", true, -3.25},   {"+1.5", true, 1.5},
      {".5", true, 0.5},        {"1.", true, 1},
      {"-.5e1", true, -5},      {"1e-5", true, 1e-5},
      {"2E+3", true, 2000},     {"INF", true, inf},
      {"-INF", true, -inf},     {"+INF", true, inf},
      {"1e400", true, inf},     {"-1e400", true, -inf},
      {"1e-400", true, 0},      {"0.000001e-320", true, 0},
      {"4e-320", true, 4e-320}, {"123456789e305", true, inf},
      {"inf", false, 0},        {"nan", false, 0},
      {"infinity", false, 0},   {"Infinity", false, 0},
      {"-NaN", false, 0},       {"+NaN", false, 0},
      {"0x1p3", false, 0},      {"0x10", false, 0},
      {"1,2", false, 0},        {"", false, 0},
      {".", false, 0},          {"e5", false, 0},
      {"1e", false, 0},         {"1e+", false, 0},
      {"--1", false, 0},        {"+", false, 0},
      {" 1", false, 0},         {"1 ", false, 0},
      {"1.5.2", false, 0},      {"INFx", false, 0},
      {"+-1", false, 0},        {"1d5", false, 0},
      {"nan(1)", false, 0},
  };
  for (const Case& c : cases) {
    double v = -99;
    const bool ok = KEPMOXMLParserUtils::ConvertDouble(c.text, c.text + std::strlen(c.text), v);
    EXPECT_EQ(ok, c.ok) << "\"" << c.text << "\"";
    if (ok && c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  double v = 0;
  ASSERT_TRUE(KEPMOXMLParserUtils::ConvertDouble("NaN", std::strchr("NaN", 0), v));
  EXPECT_TRUE(std::isnan(v));
  ASSERT_TRUE(KEPMOXMLParserUtils::ConvertDouble("-1e-400", std::strchr("-1e-400", 0), v));
  EXPECT_TRUE(v == 0 && std::signbit(v));
  EXPECT_FALSE(KEPMOXMLParserUtils::ConvertDouble(nullptr, nullptr, v));
}

// Plain decimals take a fast path; its value must be bit for bit what std::from_chars gives
// (the full path), also at the edges of that path: mantissas around 2^53, many digits, many
// fraction digits, signed zeros. Random tokens of every length, alone and in a bulk text.
TEST(XmlLayerText, ConvertDoubleAgreesWithFromChars) {
  auto bits = [](double d) {
    uint64_t b = 0;
    std::memcpy(&b, &d, sizeof b);
    return b;
  };
  auto reference = [](const std::string& t) {
    const char* b = t.c_str() + (t[0] == '+' ? 1 : 0);
    double v = 0;
    const std::from_chars_result r = std::from_chars(b, t.c_str() + t.size(), v);
    EXPECT_TRUE(r.ec == std::errc() && r.ptr == t.c_str() + t.size()) << t;
    return v;
  };
  std::vector<std::string> tokens = {"9007199254740992", "9007199254740993", "9007199254740995",
                                     "-9007199254740993.0", "0.1", "-0", "-0.000", "0.30000000000000004",
                                     "1.7976931348623157", "0.0000000000000000000001",
                                     "0.00000000000000000000001", "123456789012345678901234567890",
                                     "00000000000000000000000000012.5", "1234567890123456789",
                                     "12345678901234567890", ".0000000000000000000000000000001",
                                     "4503599627370497.5", "+0.5", "2.2250738585072014e-308"};
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  auto next = [&state]() {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string t;
    const uint64_t r = next();
    if (r & 1) t += '-';
    const int whole = static_cast<int>(next() % 21);
    const int fraction = static_cast<int>(next() % 26);
    for (int k = 0; k < whole; ++k) t += static_cast<char>('0' + next() % 10);
    if (fraction > 0 || whole == 0) {
      t += '.';
      for (int k = 0; k < std::max(fraction, 1); ++k) t += static_cast<char>('0' + next() % 10);
    }
    if (r & 2) t += "e" + std::to_string(static_cast<int>(next() % 40) - 20);
    tokens.push_back(t);
  }
  std::string text;
  std::vector<double> expected;
  for (const std::string& t : tokens) {
    const double want = reference(t);
    double got = -1;
    ASSERT_TRUE(KEPMOXMLParserUtils::ConvertDouble(t.c_str(), t.c_str() + t.size(), got)) << t;
    EXPECT_EQ(bits(got), bits(want)) << t;
    text += t + (expected.size() % 3 == 0 ? "\n" : " ");
    expected.push_back(want);
  }
  std::vector<double> out(expected.size());
  int found = 0;
  ASSERT_TRUE(KEPMOXMLParserUtils::ParseDoubleArray(text.c_str(), text.size(), out.data(),
                                                    static_cast<int>(out.size()), found));
  ASSERT_EQ(found, static_cast<int>(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(bits(out[i]), bits(expected[i])) << tokens[i];
  // A plain decimal followed by anything but white space is no number, in bulk as alone.
  for (const char* bad : {"1.5x", "-2-", "3..", "0.5e", "12,5"}) {
    double v = 0;
    EXPECT_FALSE(KEPMOXMLParserUtils::ConvertDouble(bad, bad + std::strlen(bad), v)) << bad;
    const std::string bulk = std::string("7 ") + bad + " 8";
    EXPECT_FALSE(KEPMOXMLParserUtils::ParseDoubleArray(bulk.c_str(), bulk.size(), out.data(), 3, found));
    EXPECT_EQ(found, 1) << bad;
  }
}

// Long texts are converted in pieces side by side. Whatever the number of threads, the
// numbers, the count and the verdict are those of one pass: for sound texts, for a token that
// is not a number in any piece (the count is then the numbers before the first such token),
// and with less room than numbers.
class SideBySide : public ::testing::Test {
 protected:
  void TearDown() override { KEPMOXMLParserUtils::SetConversionThreads(0); }
};

TEST_F(SideBySide, ConversionGivesWhatOnePassGives) {
  // Numbers of every form the rules take, separated by every kind of white space.
  const char* forms[] = {"0.125", "-3", "1e-5", "12345678.87654321", "-0", "6.02E23", ".5", "7.", "+2.5",
                         "1.7976931348623157e308", "4.9e-324", "0.1000000000000000055511151231257827"};
  const char* blanks[] = {" ", "\n", "\t", "\r\n", "   "};
  std::string text;
  for (int i = 0; text.size() < (3u << 20); ++i) {
    text += forms[i % 12];
    text += blanks[i % 5];
  }
  struct Case {
    const char* name;
    double at;  // where a bad token replaces one, as a fraction of the text; < 0: none
    int room;   // -1: room for every number
  } cases[] = {{"sound", -1, -1},       {"less room", -1, 1000},    {"bad at the start", 0.0, -1},
               {"bad in the middle", 0.49, -1}, {"bad near the end", 0.999, -1}, {"bad, little room", 0.7, 10}};
  for (const Case& c : cases) {
    std::string t = text;
    if (c.at >= 0) {
      size_t at = static_cast<size_t>(c.at * static_cast<double>(t.size()));
      while (at > 0 && t[at - 1] != ' ' && t[at - 1] != '\n' && t[at - 1] != '\t' && t[at - 1] != '\r') --at;
      t.insert(at, "0x1 ");
    }
    const int tokens = KEPMOXMLParserUtils::CountTokens(t.data(), t.size());
    const int room = c.room < 0 ? tokens : c.room;
    std::vector<double> one(static_cast<size_t>(room) + 1, -7.0);
    KEPMOXMLParserUtils::SetConversionThreads(1);
    int foundOne = 0;
    const bool okOne = KEPMOXMLParserUtils::ParseDoubleArray(t.data(), t.size(), one.data(), room, foundOne);
    EXPECT_EQ(okOne, c.at < 0) << c.name;
    for (int threads : {2, 3, 8}) {
      KEPMOXMLParserUtils::SetConversionThreads(threads);
      std::vector<double> many(one.size(), -7.0);
      int found = 0;
      EXPECT_EQ(KEPMOXMLParserUtils::ParseDoubleArray(t.data(), t.size(), many.data(), room, found) != 0, okOne)
          << c.name << ", " << threads << " threads";
      ASSERT_EQ(found, foundOne) << c.name << ", " << threads << " threads";
      // Up to the count (and the room), every number is the one-pass number, bit for bit.
      const size_t compared = static_cast<size_t>(std::min(found, room));
      ASSERT_EQ(std::memcmp(many.data(), one.data(), compared * sizeof(double)), 0) << c.name << ", " << threads;
      EXPECT_EQ(many[static_cast<size_t>(room)], -7.0) << "written past the room: " << c.name;
    }
  }
}

TEST_F(SideBySide, PiecesBeginAtWhiteSpaceAndCoverTheText) {
  KEPMOXMLParserUtils::SetConversionThreads(8);
  const char* begins[KEPMOXMLParserUtils::kMostPieces + 1];
  // Short texts are one piece.
  const std::string small(1000, '1');
  EXPECT_EQ(KEPMOXMLParserUtils::CutForConversion(small.data(), small.size(), begins), 1);
  EXPECT_EQ(begins[0], small.data());
  EXPECT_EQ(begins[1], small.data() + small.size());
  // Long tokens: each piece begins at white space, in order, the last ends the text.
  std::string text;
  for (int i = 0; text.size() < (2u << 20); ++i) text += std::string(1 + i % 5000, '9') + " ";
  const int n = KEPMOXMLParserUtils::CutForConversion(text.data(), text.size(), begins);
  ASSERT_GT(n, 1);
  ASSERT_LE(n, 8);
  EXPECT_EQ(begins[0], text.data());
  EXPECT_EQ(begins[n], text.data() + text.size());
  for (int i = 1; i < n; ++i) {
    EXPECT_LE(begins[i - 1], begins[i]);
    if (begins[i] < text.data() + text.size()) {
      EXPECT_EQ(*begins[i], ' ') << i;
    }
  }
  // One token without white space: every piece but the first is empty, and it is read whole.
  const std::string word(2u << 20, '5');
  const int m = KEPMOXMLParserUtils::CutForConversion(word.data(), word.size(), begins);
  for (int i = 1; i <= m; ++i) EXPECT_EQ(begins[i], word.data() + word.size());
  double v = 0;
  int found = 0;
  EXPECT_TRUE(KEPMOXMLParserUtils::ParseDoubleArray(word.data(), word.size(), &v, 1, found));
  EXPECT_EQ(found, 1);
  // The setting: 1 and up as given, 0 (and below) the machine's cores, at most 8.
  KEPMOXMLParserUtils::SetConversionThreads(3);
  EXPECT_EQ(KEPMOXMLParserUtils::GetConversionThreads(), 3);
  KEPMOXMLParserUtils::SetConversionThreads(-4);
  EXPECT_GE(KEPMOXMLParserUtils::GetConversionThreads(), 1);
  EXPECT_LE(KEPMOXMLParserUtils::GetConversionThreads(), 8);
}

// Conversions asked for from several threads at once, and in a child process made after the
// threads were started (which has none of them), all finish with their own numbers.
TEST_F(SideBySide, ConcurrentCallersAndForkedChildrenFinish) {
  KEPMOXMLParserUtils::SetConversionThreads(4);
  std::string text;
  for (int i = 0; text.size() < (1u << 20); ++i) text += std::to_string(i) + " ";
  const int tokens = KEPMOXMLParserUtils::CountTokens(text.data(), text.size());
  auto convertAndCheck = [&](int scale) {
    std::vector<double> out(static_cast<size_t>(tokens));
    int found = 0;
    bool ok = KEPMOXMLParserUtils::ParseDoubleArray(text.data(), text.size(), out.data(), tokens, found) != 0;
    for (int i = 0; ok && i < tokens; i += 1 + scale) ok = out[static_cast<size_t>(i)] == i;
    return ok && found == tokens;
  };
  ASSERT_TRUE(convertAndCheck(0));
  bool results[6] = {};
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t)
    callers.emplace_back([&, t] {
      bool ok = true;
      for (int r = 0; r < 5; ++r) ok = ok && convertAndCheck(t);
      results[t] = ok;
    });
  for (std::thread& t : callers) t.join();
  for (bool ok : results) EXPECT_TRUE(ok);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);  // a child left waiting for threads it does not have would end here
    _exit(convertAndCheck(0) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child did not finish";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(XmlLayerText, ConvertIntRange) {
  struct Case {
    const char* text;
    size_t length;  // bytes used
    bool ok;
    int value;
  } cases[] = {{"42", 2, true, 42},    {"42", 1, true, 4},           {"", 0, true, 0},
               {"-0", 2, true, 0},     {"7x", 2, false, 0},          {"- 1", 3, false, 0},
               {"00012", 5, true, 12}, {"-2147483649", 11, false, 0}};
  for (const Case& c : cases) {
    int v = -99;
    EXPECT_EQ(KEPMOXMLParserUtils::ConvertInt(c.text, c.text + c.length, v) != 0, c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : -99) << c.text;
  }
  int v = -1;
  EXPECT_TRUE(KEPMOXMLParserUtils::ConvertInt(nullptr, nullptr, v));
  EXPECT_EQ(v, 0);
}

TEST(XmlLayerText, ParseDoubleListAndArray) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    bool ok;
    std::vector<double> values;  // for a failure: those before the bad token
  } cases[] = {
      {"1 2.5\n-3\t1e-5  ", true, {1, 2.5, -3, 1e-5}},
      {"INF -INF +1.5 .5 1.", true, {inf, -inf, 1.5, 0.5, 1}},
      {"", true, {}},
      {" \n ", true, {}},
      {"1 inf 2", false, {1}},
      {"0x1p3", false, {}},
      {"1,2", false, {}},
      {"1 2 three", false, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    KEPRawColldouble list;
    list.Append(42);
    const bool ok = KEPMOXMLParserUtils::ParseDoubleList(c.text, list);
    EXPECT_EQ(ok, c.ok);
    if (ok) {
      ASSERT_EQ(list.Size(), 1 + static_cast<int>(c.values.size()));
      EXPECT_EQ(list[1], 42);
      for (size_t i = 0; i < c.values.size(); ++i)
        EXPECT_EQ(list[2 + static_cast<int>(i)], c.values[i]);
    }
    // The bulk form, with room for all but the last number: it counts them all.
    const int room = c.values.empty() ? 0 : static_cast<int>(c.values.size()) - (c.ok ? 1 : 0);
    std::vector<double> out(c.values.size() + 1, -7);
    int found = -1;
    EXPECT_EQ(KEPMOXMLParserUtils::ParseDoubleArray(c.text, std::strlen(c.text), out.data(), room,
                                                    found) != 0,
              c.ok);
    EXPECT_EQ(found, static_cast<int>(c.values.size()));
    for (int i = 0; i < room; ++i) EXPECT_EQ(out[i], c.values[i]);
    EXPECT_EQ(out[room], -7);  // nothing stored past the room given
  }
  KEPRawColldouble list;
  ASSERT_TRUE(KEPMOXMLParserUtils::ParseDoubleList("NaN 1", list));
  ASSERT_EQ(list.Size(), 2);
  EXPECT_TRUE(std::isnan(list[1]));
  int found = -1;
  EXPECT_TRUE(KEPMOXMLParserUtils::ParseDoubleArray("1 2 3", 5, nullptr, 10, found));
  EXPECT_EQ(found, 3);
}

// Reading a long array a few numbers at a time: each call continues where the last stopped,
// stops at the end of the text, and stops at a token that is not a number, pointing at it.
TEST(XmlLayerText, ParseDoublesInPieces) {
  const std::string text = " 1 2.5\n-3 +4 INF 6 x 7";
  const char* p = text.c_str();
  const char* end = p + text.size();
  double out[3] = {0, 0, 0};
  int stored = -1;
  ASSERT_TRUE(KEPMOXMLParserUtils::ParseDoubles(p, end, out, 2, stored));
  EXPECT_EQ(stored, 2);
  EXPECT_EQ(out[0], 1.0);
  EXPECT_EQ(out[1], 2.5);
  ASSERT_TRUE(KEPMOXMLParserUtils::ParseDoubles(p, end, out, 3, stored));
  EXPECT_EQ(stored, 3);
  EXPECT_EQ(out[0], -3.0);
  EXPECT_EQ(out[1], 4.0);
  EXPECT_TRUE(std::isinf(out[2]));
  EXPECT_FALSE(KEPMOXMLParserUtils::ParseDoubles(p, end, out, 3, stored));
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(out[0], 6.0);
  EXPECT_EQ(std::string(p), "x 7");
  const std::string tail = "8  \n";
  p = tail.c_str();
  ASSERT_TRUE(KEPMOXMLParserUtils::ParseDoubles(p, p + tail.size(), out, 3, stored));
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(out[0], 8.0);
  EXPECT_EQ(p, tail.c_str() + tail.size());
}

// ---------------------------------------------------------------------------------------------
// Failure output
// ---------------------------------------------------------------------------------------------

TEST(XmlLayerOutput, ReportAndReturnError) {
  KEPMOXMLParserUtils xml;
  EXPECT_EQ(xml.ReturnError("quiet.cpp", 1), 0);  // no stream yet: nothing written
  xml.ReportError("quiet");
  CapturedStream err;
  xml.SetErrorOut(err.stream());
  EXPECT_EQ(xml.GetErrorOut(), err.stream());
  xml.ReportError("Node <a> is expecting a <b> node");
  EXPECT_EQ(xml.ReturnError("ColladaParser.m/src/KEPMOColladaParser.cpp", 971), 0);
  EXPECT_EQ(xml.ReturnError("ColladaParser.m/src/KEPMOColladaParser.cpp", 289), 0);
  xml.SetErrorOut(nullptr);
  xml.ReportError("after");
  EXPECT_EQ(err.text(),
            "Node <a> is expecting a <b> node\n"
            "ColladaParser.m/src/KEPMOColladaParser.cpp:971\n"
            "ColladaParser.m/src/KEPMOColladaParser.cpp:289\n");
}

}  // namespace
