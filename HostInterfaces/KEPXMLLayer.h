// Host XML layer: the SAX2 factory and input source, the DOM document builder, DOM node, node
// list and text handles, and the helper class KEPMOXMLParserUtils through which the import reads
// documents and reports failures.
//
// Nodes travel as handles. An empty handle means "no node"; every operation accepts an empty
// handle and answers as for a node without children, attributes or text. A node handle keeps
// its document alive, so handles stay valid after the document handle is gone.
//
// The layer never resolves external entities and never loads a DTD: no document can make it
// read another file or reach the network. UTF-8 and UTF-16 documents, with or without a byte
// order mark, are read; text is handed out as UTF-8.
#ifndef KEP_XML_LAYER_H
#define KEP_XML_LAYER_H

#include <cstdio>

#include "KEPSystemTypes.h"

// Reference counting shared by the layer's objects (factories, sources, builders, documents).
class KEP_HOST_API KEPXMLRefCounted {
 public:
  void AddRef() { ++m_refs; }
  void Release() {
    if (--m_refs == 0) delete this;
  }

 protected:
  KEPXMLRefCounted() = default;
  virtual ~KEPXMLRefCounted() = default;

 private:
  int m_refs = 1;
};

// A counted handle to a layer object. Adopt() takes over a reference that the caller owns.
template <class T>
class KEPXMLVar {
 public:
  KEPXMLVar() = default;
  KEPXMLVar(const KEPXMLVar& o) : m_p(o.m_p) {
    if (m_p) m_p->AddRef();
  }
  KEPXMLVar& operator=(const KEPXMLVar& o) {
    if (o.m_p) o.m_p->AddRef();
    if (m_p) m_p->Release();
    m_p = o.m_p;
    return *this;
  }
  ~KEPXMLVar() {
    if (m_p) m_p->Release();
  }
  void Adopt(T* p) {
    if (m_p) m_p->Release();
    m_p = p;
  }
  T* operator->() const { return m_p; }
  T* Get() const { return m_p; }
  bool IsNull() const { return m_p == nullptr; }
  explicit operator bool() const { return m_p != nullptr; }

 private:
  T* m_p = nullptr;
};

class KEPIDOMNodeList_var;
class KEPIXMLDocumentState;  // the layer's own document storage

// DOM node kinds, as in the W3C DOM.
enum {
  KEP_DOM_ELEMENT_NODE = 1,
  KEP_DOM_TEXT_NODE = 3,
  KEP_DOM_CDATA_SECTION_NODE = 4,
  KEP_DOM_DOCUMENT_NODE = 9
};

// A DOM node. It is a small value (its document and its place in it); reach it through a
// KEPIDOMNode_var. Names follow the W3C DOM: an element's tag, "#document" for the document,
// "#text" for a text node, "#cdata-section" for CDATA. Comments and processing instructions are
// not kept.
class KEP_HOST_API KEPIDOMNode {
 public:
  KEPUnicodeString GetNodeName() const;
  int GetNodeType() const;
  KEPIDOMNodeList_var GetChildNodes() const;

  // The layer's own node identity (null for an empty handle).
  void* GetImpl() const { return m_node; }
  KEPIXMLDocumentState* GetDocumentState() const { return m_doc; }

 protected:
  friend class KEPIDOMNode_var;
  KEPIXMLDocumentState* m_doc = nullptr;
  void* m_node = nullptr;
};

class KEP_HOST_API KEPIDOMNode_var {
 public:
  KEPIDOMNode_var() = default;
  KEPIDOMNode_var(KEPIXMLDocumentState* doc, void* node);
  KEPIDOMNode_var(const KEPIDOMNode_var& o);
  KEPIDOMNode_var& operator=(const KEPIDOMNode_var& o);
  ~KEPIDOMNode_var();
  const KEPIDOMNode* operator->() const { return &m_value; }
  bool IsNull() const { return m_value.m_node == nullptr; }
  explicit operator bool() const { return !IsNull(); }
  bool operator==(const KEPIDOMNode_var& o) const { return m_value.m_node == o.m_value.m_node; }

 private:
  KEPIDOMNode m_value;
};

// The children of a node, text nodes included, indexed from 0. Item is constant time.
class KEP_HOST_API KEPIDOMNodeList : public KEPXMLRefCounted {
 public:
  int GetLength() const { return static_cast<int>(m_items.size()); }
  // The index-th child, or an empty handle outside 0 .. GetLength() - 1.
  KEPIDOMNode_var Item(int index) const;

 private:
  friend class KEPIDOMNode;
  KEPIDOMNodeList(KEPIXMLDocumentState* doc);
  ~KEPIDOMNodeList() override;
  KEPIXMLDocumentState* m_doc;
  std::vector<void*> m_items;
};

class KEP_HOST_API KEPIDOMNodeList_var : public KEPXMLVar<KEPIDOMNodeList> {};

// A text or CDATA node. Made from a node handle; empty when that node is not text.
class KEP_HOST_API KEPIDOMText_var {
 public:
  explicit KEPIDOMText_var(const KEPIDOMNode_var& node);
  bool IsNull() const { return m_node.IsNull(); }
  explicit operator bool() const { return !IsNull(); }
  const KEPIDOMText_var* operator->() const { return this; }
  // The character data (UTF-8).
  KEPUnicodeString GetData() const;

 private:
  KEPIDOMNode_var m_node;
};

// A parsed document. Converts to the document node.
class KEP_HOST_API KEPIDOMDocument : public KEPXMLRefCounted {
 public:
  KEPIDOMNode_var GetDocumentNode() const;
  KEPIXMLDocumentState* GetState() const { return m_state; }

 private:
  friend class KEPIXMLDOMDocumentBuilder;
  explicit KEPIDOMDocument(KEPIXMLDocumentState* state);
  ~KEPIDOMDocument() override;
  KEPIXMLDocumentState* m_state;
};

class KEP_HOST_API KEPIDOMDocument_var : public KEPXMLVar<KEPIDOMDocument> {
 public:
  // The document as a node (an empty handle for an empty document handle).
  operator KEPIDOMNode_var() const {  // NOLINT: the document serves as a node
    return IsNull() ? KEPIDOMNode_var() : Get()->GetDocumentNode();
  }
};

// Class ids of the layer's two factories.
struct KEPCLSID {
  int value;
};
extern KEP_HOST_API const KEPCLSID CLSID_XML4C_SAX;
extern KEP_HOST_API const KEPCLSID CLSID_XML4C_DOM;

// An input source: a document's bytes, read from a file when the builder asks for them.
class KEP_HOST_API KEPIXMLInputSource : public KEPXMLRefCounted {
 public:
  const KEPUnicodeString& GetPath() const { return m_path; }

 private:
  friend class KEPIXMLSAX2Factory;
  friend class KEPIXMLDOMDocumentBuilder;
  explicit KEPIXMLInputSource(const KEPUnicodeString& path) : m_path(path) {}
  KEPUnicodeString m_path;
  int m_encoding = 0;  // the layer's encoding code; 0: detected from the bytes
};
typedef KEPXMLVar<KEPIXMLInputSource> KEPIXMLInputSource_var;

class KEP_HOST_API KEPIXMLSAX2Factory : public KEPXMLRefCounted {
 public:
  // Status 0 and a source; the second argument (an encoding name) may be empty, and the
  // encoding is then detected from the bytes (byte order mark or the first characters).
  // Otherwise it is one of "UTF-8", "UTF-16" (detected order), "UTF-16LE", "UTF-16BE",
  // "ISO-8859-1" (letter case ignored); any other name gives non-zero and an empty source. The
  // file is opened only when the builder parses the source.
  int CreateInputSourceFromFile(const KEPUnicodeString& path, const KEPUnicodeString& encoding,
                                KEPIXMLInputSource_var& source);
};
typedef KEPXMLVar<KEPIXMLSAX2Factory> KEPIXMLSAX2Factory_var;

// Handles the module passes empty; the layer accepts nothing else.
class KEP_HOST_API KEPIXMLEntityResolver : public KEPXMLRefCounted {};
class KEP_HOST_API KEPIXMLErrorHandler : public KEPXMLRefCounted {};
typedef KEPXMLVar<KEPIXMLEntityResolver> KEPIXMLEntityResolver_var;
typedef KEPXMLVar<KEPIXMLErrorHandler> KEPIXMLErrorHandler_var;

class KEP_HOST_API KEPIXMLDOMDocumentBuilder : public KEPXMLRefCounted {
 public:
  // Builds the DOM of the source. Options come as parallel name and value lists; the one known
  // option is "KEPDoValidation" with the value "false" (the layer never validates, so "true",
  // an unknown option or lists of different lengths fail, as do non-empty resolver and handler
  // handles). Returns 0 and a document, or non-zero and an empty document when the file cannot
  // be read or is not well-formed XML; the reason is then kept for GetLastError.
  int Parse(const KEPIXMLInputSource_var& source, KEPIDOMDocument_var& document,
            const KEPListValKEPUnicodeString& optionNames,
            const KEPListValKEPUnicodeString& optionValues,
            const KEPIXMLEntityResolver_var& resolver, const KEPIXMLErrorHandler_var& handler);

  // Why the calling thread's last failed Parse (of any builder) failed, as "line L, column C:
  // reason" (line and column counted from 1, the column in characters), or "cannot open file:
  // reason" / "cannot read file: reason"; empty after a successful Parse. Kept per thread, so
  // that imports on other threads do not change it. Host-side diagnostics for tools; the
  // module does not use it.
  static KEPUnicodeString GetLastError();

  // How many parsed documents are still held by some handle (document, node or node list),
  // over all builders. For leak checks: it returns to its earlier value once the last handle
  // of a document is gone.
  static int GetLiveDocuments();
};
typedef KEPXMLVar<KEPIXMLDOMDocumentBuilder> KEPIXMLDOMDocumentBuilder_var;

// Status 0 and the factory for CLSID_XML4C_SAX; non-zero for any other class id.
KEP_HOST_API int CreateKEPIXMLSAX2Factory(const KEPCLSID& clsid, KEPIXMLSAX2Factory_var& factory);
// Status 0 and the builder for CLSID_XML4C_DOM; non-zero for any other class id.
KEP_HOST_API int CreateKEPIXMLDOMDocumentBuilder(const KEPCLSID& clsid,
                                                 KEPIXMLDOMDocumentBuilder_var& builder);

// ---------------------------------------------------------------------------------------------
// KEPMOXMLParserUtils: finds nodes, reads attributes and text, converts text lists, and writes
// failure output.
//
// Failure output: ReportError writes the message and a line feed; ReturnError writes
// "<path>:<line>" and a line feed and returns false. Both write to the stream set with
// SetErrorOut (nothing is written while it is null).
//
// Text conversions: a run of XML white space (space, tab, CR, LF) separates tokens; leading and
// trailing white space is ignored. Decimal numbers take the xs:double forms (optional sign,
// digits, fraction, exponent, INF, -INF, NaN). Integers take C's strtol forms in base 10
// (leading white space and a sign allowed), must use the whole text, and must fit an int; the
// empty text converts to 0.
// ---------------------------------------------------------------------------------------------
class KEP_HOST_API KEPMOXMLParserUtils {
 public:
  KEPMOXMLParserUtils() = default;

  void SetErrorOut(FILE* stream) { m_errorOut = stream; }
  FILE* GetErrorOut() const { return m_errorOut; }

  // The index-th (0-based) child element named `name`, counting from child position `start`
  // (positions count every child, text nodes included); an empty handle when there is none. A
  // non-null `pos` receives the match's position (it is left as it was when there is none). A
  // negative `start` counts from 0; a negative `index` finds nothing. Sequential calls on the
  // same node (index i, i + 1, ... or start = pos + 1) are amortised constant time, also with
  // look-ups on other nodes in between.
  KEPIDOMNode_var FindNode(const KEPIDOMNode_var& node, const char* name, int index, int start,
                           int* pos);
  // The first child named `child` whose attribute `attribute` equals `value`, or an empty
  // handle in `out`. True when one was found.
  unsigned char FindChildWithAttribute(const KEPIDOMNode_var& node, const char* child,
                                       const char* attribute, const char* value,
                                       KEPIDOMNode_var& out);
  // True if the attribute exists; `text` is its value, or empty when it does not exist.
  unsigned char GetNodeAttribute(const KEPIDOMNode_var& node, const char* name,
                                 KEPUnicodeString& text);
  // True if the attribute exists and its value is an integer (the integer rules above).
  unsigned char GetNodeIntAttribute(const KEPIDOMNode_var& node, const char* name, int& value);
  // True for a node (element or document), with the concatenation of the node's own text and
  // CDATA children in `text`; for a text or CDATA node, its own data; false (and empty `text`)
  // for an empty handle.
  unsigned char GetNodeText(const KEPIDOMNode_var& node, KEPUnicodeString& text);
  // The same text without a copy, where it is one piece: for an element or the document with
  // at most one text or CDATA child, that child's data (the empty text without one); for a
  // text or CDATA node, its own data. `text` points at `length` characters followed by a NUL,
  // valid as long as some handle of the node's document lives, but see below. False, with an
  // empty view, for an empty handle, another kind of node, or a text of several pieces
  // (GetNodeText joins those). In a document of a megabyte and more, asking for the view of one
  // bulk text (a megabyte and more) lets the layer give the memory of the one viewed before
  // back: reading bulk texts one after the other keeps only the current one in memory. The
  // earlier view is then no longer to be read; asked for again (or by GetNodeText), the text is
  // read again from the file, and the call fails (the layer's error says why) when the file no
  // longer holds what was read.
  unsigned char GetNodeTextView(const KEPIDOMNode_var& node, const char*& text, size_t& length);

  // Appends the tokens of `text` to `list` (separator: always a blank; any run of white space
  // separates, and so does the separator if it is another character).
  static void Tokenize(const KEPUnicodeString& text, char separator,
                       KEPListValKEPUnicodeString& list);
  // Appends the numbers of `text` to `list`; false (list unspecified) when a token is not a
  // number.
  static unsigned char ParseDoubleList(const KEPUnicodeString& text, KEPRawColldouble& list);

  // Bulk forms with the same rules, converting in place without token strings:
  // the number of tokens of `text`;
  static int CountTokens(const char* text, size_t length);
  // Threads that may convert one long text together (the caller's included): 1 converts every
  // text in the calling thread; 0, the default, as many as the machine has cores, at most 8.
  // Negative values count as 0.
  static void SetConversionThreads(int threads);
  static int GetConversionThreads();
  // For conversions of one long text side by side: cuts [text, text + length) into pieces of
  // about equal length, each beginning at white space (or at the text's start), so that every
  // token lies whole in one piece; gives the number of pieces (1 for a text too short to be
  // worth cutting, at most GetConversionThreads() and kMostPieces) and their beginnings in
  // `begins`, followed by the text's end.
  enum { kMostPieces = 8 };
  static int CutForConversion(const char* text, size_t length, const char* begins[kMostPieces + 1]);
  // Runs work(i, context) for every piece i of `pieces`, side by side: the calling thread
  // takes piece 0, and any piece whose thread cannot be started. Returns when all are done.
  static void RunSideBySide(int pieces, void (*work)(int piece, void* context), void* context);
  // the numbers of `text`, of which the first `capacity` are stored in `out`; `found` receives
  // how many numbers the text holds. False when a token is not a number (`found` is then the
  // count of numbers before it, and entries of `out` past them may have been written too).
  // A long text is converted in pieces side by side (SetConversionThreads), with the same
  // results as one after the other.
  static unsigned char ParseDoubleArray(const char* text, size_t length, double* out,
                                        int capacity, int& found);
  // The numbers of [text, end) from its start, into `out`, until `capacity` are stored or the
  // text ends; `text` then points past the last number stored and `stored` tells how many
  // were. False when a token is not a number: `text` then points at it. Reading a long array a
  // few numbers at a time, without room for all of it.
  static unsigned char ParseDoubles(const char*& text, const char* end, double* out, int capacity,
                                    int& stored);
  // One integer from [begin, end) by the integer rules above; false if it does not read so.
  static unsigned char ConvertInt(const char* begin, const char* end, int& value);
  // One number from [begin, end) by the decimal rules above (surrounding white space not
  // allowed); false if it does not read so.
  static unsigned char ConvertDouble(const char* begin, const char* end, double& value);

  void ReportError(const KEPUnicodeString& message);
  unsigned char ReturnError(const char* sourcePath, int line);

 private:
  FILE* m_errorOut = nullptr;
};

#endif
