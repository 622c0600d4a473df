// dump: builds a document's DOM through the host XML layer, as the import does, and prints it
// with the parser's node-hierarchy dump.
#include "KEPMOTool.h"

namespace kepmo_tool {

int RunDump(const DumpOptions& options) {
  const std::string& file = options.file;
  const char* path = file.c_str();
  KEPIXMLSAX2Factory_var sax;
  KEPIXMLInputSource_var source;
  KEPIXMLDOMDocumentBuilder_var builder;
  if (CreateKEPIXMLSAX2Factory(CLSID_XML4C_SAX, sax) != 0 || sax.IsNull() ||
      sax->CreateInputSourceFromFile(KEPUnicodeString(file.data(), file.size()), "", source) != 0 ||
      source.IsNull() || CreateKEPIXMLDOMDocumentBuilder(CLSID_XML4C_DOM, builder) != 0 ||
      builder.IsNull()) {
    std::fprintf(stderr, "kepmo-collada: %s: the XML layer could not be set up\n", path);
    return kExitFailed;
  }
  KEPListValKEPUnicodeString names;
  KEPListValKEPUnicodeString values;
  names.Append("KEPDoValidation");
  values.Append("false");
  KEPIDOMDocument_var document;
  if (builder->Parse(source, document, names, values, KEPIXMLEntityResolver_var(), KEPIXMLErrorHandler_var()) != 0 ||
      document.IsNull()) {
    const KEPUnicodeString reason = KEPIXMLDOMDocumentBuilder::GetLastError();
    std::fprintf(stderr, "kepmo-collada: cannot load %s: %s\n", path,
                 reason.IsEmpty() ? "the XML layer gave no document" : reason.ConvertToChar());
    return kExitFailed;
  }
  {
    // The tree is the document's as the XML layer builds it, which no import option changes;
    // the parser that prints it is set up as the importing commands set theirs all the same.
    ToolHost host;
    ApplyImportOptions(options.import, host.Parser());
    host.Parser().DumpNodeHierarchy(document, 0);
    std::fflush(stdout);
  }
  return kExitOk;
}

}  // namespace kepmo_tool
