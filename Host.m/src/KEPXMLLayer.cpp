// Host XML layer over pugixml: the factories, the input source and the document builder, the
// layer's entry points. Parse checks what the caller asked for and hands out the document that
// the loading (KEPXMLLoad.cpp) made; the other pieces of the layer are listed in
// KEPXMLDocumentState.h, which they share.
#include "KEPXMLLayer.h"

#include <strings.h>

#include <atomic>
#include <pugixml.hpp>
#include <string>

#include "KEPXMLDocumentState.h"
#include "KEPXMLLoad.h"

const KEPCLSID CLSID_XML4C_SAX = {0x58534158};  // "XSAX"
const KEPCLSID CLSID_XML4C_DOM = {0x58444F4D};  // "XDOM"

namespace kep_host {

std::string& LastError() {
  thread_local std::string text;
  return text;
}

}  // namespace kep_host

using kep_host::LastError;

int CreateKEPIXMLSAX2Factory(const KEPCLSID& clsid, KEPIXMLSAX2Factory_var& factory) {
  if (clsid.value != CLSID_XML4C_SAX.value) {
    factory.Adopt(nullptr);
    return 1;
  }
  factory.Adopt(new KEPIXMLSAX2Factory());
  return 0;
}

int CreateKEPIXMLDOMDocumentBuilder(const KEPCLSID& clsid, KEPIXMLDOMDocumentBuilder_var& builder) {
  if (clsid.value != CLSID_XML4C_DOM.value) {
    builder.Adopt(nullptr);
    return 1;
  }
  builder.Adopt(new KEPIXMLDOMDocumentBuilder());
  return 0;
}

int KEPIXMLSAX2Factory::CreateInputSourceFromFile(const KEPUnicodeString& path,
                                                  const KEPUnicodeString& encoding,
                                                  KEPIXMLInputSource_var& source) {
  struct Name {
    const char* text;
    pugi::xml_encoding encoding;
  };
  static const Name kNames[] = {{"UTF-8", pugi::encoding_utf8},
                                {"UTF-16", pugi::encoding_auto},
                                {"UTF-16LE", pugi::encoding_utf16_le},
                                {"UTF-16BE", pugi::encoding_utf16_be},
                                {"ISO-8859-1", pugi::encoding_latin1}};
  int code = pugi::encoding_auto;
  if (!encoding.IsEmpty()) {
    bool known = false;
    for (const Name& n : kNames) {
      if (strcasecmp(n.text, encoding.ConvertToChar()) == 0) {
        code = n.encoding;
        known = true;
      }
    }
    if (!known) {
      source.Adopt(nullptr);
      return 1;
    }
  }
  KEPIXMLInputSource* s = new KEPIXMLInputSource(path);
  s->m_encoding = code;
  source.Adopt(s);
  return 0;
}

int KEPIXMLDOMDocumentBuilder::Parse(const KEPIXMLInputSource_var& source,
                                     KEPIDOMDocument_var& document,
                                     const KEPListValKEPUnicodeString& optionNames,
                                     const KEPListValKEPUnicodeString& optionValues,
                                     const KEPIXMLEntityResolver_var& resolver,
                                     const KEPIXMLErrorHandler_var& handler) {
  document.Adopt(nullptr);
  std::string& error = LastError();
  error.clear();
  if (source.IsNull()) {
    error = "no input source";
    return 1;
  }
  // A resolver would exist to resolve external entities, which this layer never does; an
  // error handler would expect to be called, which it never is. Refuse both rather than
  // ignore what the caller asked for.
  if (!resolver.IsNull()) {
    error = "entity resolvers are not supported";
    return 1;
  }
  if (!handler.IsNull()) {
    error = "error handlers are not supported";
    return 1;
  }
  // The one option is validation, and the layer cannot validate: asking for it (or for an
  // option it does not know) fails instead of silently doing less than asked.
  if (optionNames.Size() != optionValues.Size()) {
    error = "option names and values differ in number";
    return 1;
  }
  for (int i = 1; i <= optionNames.Size(); ++i) {
    if (optionNames[i] != "KEPDoValidation") {
      error = "unknown option: " + optionNames[i].Std();
      return 1;
    }
    if (optionValues[i] != "false") {
      error = "validation is not supported (KEPDoValidation=" + optionValues[i].Std() + ")";
      return 1;
    }
  }

  KEPIXMLDocumentState* state =
      kep_host::LoadDocument(source->GetPath().ConvertToChar(), source->m_encoding, error);
  if (!state) return 1;
  KEPIDOMDocument* made = new KEPIDOMDocument(state);  // takes over the state's reference
  document.Adopt(made);
  return 0;
}

KEPUnicodeString KEPIXMLDOMDocumentBuilder::GetLastError() { return KEPUnicodeString(LastError()); }

std::atomic<int> KEPIXMLDocumentState::s_live{0};

int KEPIXMLDOMDocumentBuilder::GetLiveDocuments() { return KEPIXMLDocumentState::s_live.load(); }
