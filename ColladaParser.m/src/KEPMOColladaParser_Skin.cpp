// Skin import: the controllers of a document become skin layers (per-vertex joint weights on the
// meshes of the geometry reader) and skeletons posed in each skin's bind pose, both kept in the
// document's skin container. The skinned skeletons are made from that container on request.
#include <climits>
#include <string>

#include "KEPMO4x4Matrix.h"
#include "KEPMOColladaInternal.h"
#include "KEPMOColladaParser.h"

namespace {

// Failure points of the controllers, controller and skin steps.
constexpr int kLineControllersNoDescription = 1476;
constexpr int kLineControllersNoContainer = 1482;
constexpr int kLineControllerFailed = 1491;
constexpr int kLineSkinFailed = 1505;
constexpr int kLineNoSkin = 1513;
constexpr int kLineNoBindShape = 1518;
constexpr int kLineBadBindShape = 1524;
constexpr int kLineNoJoints = 1530;
constexpr int kLineNoJointSource = 1536;
constexpr int kLineNoNameArray = 1542;
constexpr int kLineNameArrayCount = 1548;
constexpr int kLineJointNames = 1555;
constexpr int kLineNoBindSource = 1561;
constexpr int kLineNoBindArray = 1567;
constexpr int kLineNameArrayText = 1573;
constexpr int kLineInverseBinds = 1592;
constexpr int kLineAssertion = 1595;
constexpr int kLineJointIndex = 1612;
constexpr int kLineNoVertexWeights = 1620;
constexpr int kLineNoWeightSource = 1626;
constexpr int kLineNoWeightArray = 1632;
constexpr int kLineWeightCount = 1638;
constexpr int kLineWeights = 1644;
constexpr int kLineVertexWeightsCount = 1651;
constexpr int kLineNoVcount = 1657;
constexpr int kLineVcountText = 1664;
constexpr int kLineVcount = 1668;
constexpr int kLineNoV = 1680;
constexpr int kLineOffset = 1701;
constexpr int kLineVText = 1726;
constexpr int kLineV = 1730;
constexpr int kLineLayerNoDescription = 1735;
constexpr int kLineNoLayer = 1741;
constexpr int kLineNoSkeleton = 1835;
constexpr int kLineNameCount = 1906;
constexpr int kLineUnknownName = 1915;
constexpr int kLineNameArguments = 1922;

// Failure points of this system for documents that would otherwise take the skin step outside
// its arrays or make it allocate more than the document can describe.
constexpr int kLineNameCountUnsound = 1550;     // n negative
constexpr int kLineWeightCountUnsound = 1640;   // w negative
constexpr int kLinePositionCountUnsound = 1653; // v negative
constexpr int kLineInfluenceCounts = 1670;      // a negative vcount value, or their sum overflows
constexpr int kLineNegativeOffset = 1703;       // an input offset below 0
constexpr int kLineMissingInput = 1710;         // no JOINT input (no WEIGHT one fails at 1626 first)
constexpr int kLineIndexCountUnsound = 1728;    // s x t leaves the range of int
constexpr int kLineWeightIndex = 1760;          // a WEIGHT value outside 0 .. w - 1
constexpr int kLineJointPosition = 1765;        // a kept influence's JOINT value outside 0 .. n - 1
constexpr int kLineTooManyInfluences = 1770;    // more kept influences than the description has joints
constexpr int kLineJointIndexRange = 1775;      // a joint index the layer's 16-bit indices cannot hold
constexpr int kLineSkinMemory = 1963;           // the layer's weights and the bind-pose skeleton
                                                // would take the import past its memory limit

// Influences whose weight is not above this are dropped.
constexpr double kMinWeight = 1e-6;

// A ∘ B: apply B first, then A.
KEPCDSTransformation Compose(const KEPCDSTransformation& a, const KEPCDSTransformation& b) {
  KEPCDSTransformation result;
  KEPCDS3x3Matrix matrix = b.GetMatrix();
  matrix.MultFromLeftBy(a.GetMatrix());
  result.SetMatrix(matrix);
  result.SetVector(a.GetMatrix() * b.GetVector() + a.GetVector());
  return result;
}

// Places every joint of the skeleton so that it sits where the skin was bound: P ∘ S ∘ X, with
// X the joint's bind-pose world transformation, S the inverse bind shape and P the inverse of
// the parent's absolute transformation. Joints are visited in index order, so a parent of lower
// index is already placed when its children read its absolute transformation.
void PoseBindSkeleton(KEPMOSkeletonDescription& description, KEPMOSkeleton& skeleton,
                      const KEPCDSTransformation* inverseBindByJoint, int jointCount,
                      const KEPMO4x4Matrix& bindShapeMatrix) {
  KEPCDSTransformation bindShape;
  KEPCDS3Vector scale;
  bindShapeMatrix.Split(bindShape, scale);
  KEPCDSTransformation inverseBindShape;
  bindShape.Inverse(inverseBindShape);

  for (int j = 0; j < jointCount; ++j) {
    KEPMOSkeletonJointDescription* jointDescription = description.GetJoint(j);
    if (!jointDescription) continue;
    KEPMOSkeletonJoint* joint = skeleton.GetJoint(jointDescription);
    if (!joint) continue;
    MOSkeletonJoint* impl = joint->GetMOSkeletonJointImpl();

    KEPCDSTransformation placement;
    inverseBindByJoint[j].Inverse(placement);
    placement = Compose(inverseBindShape, placement);
    if (MOSkeletonJoint* parent = impl->GetParent()) {
      KEPCDSTransformation parentAbsolute;
      parent->GetAbsoluteTransformation(parentAbsolute);
      KEPCDSTransformation inverseParent;
      parentAbsolute.Inverse(inverseParent);
      placement = Compose(inverseParent, placement);
    }
    impl->SetPlacement(placement);
  }
}

// Holds the skin step's creation reference on a layer until it is handed to the container.
class LayerReference {
 public:
  explicit LayerReference(KEPPolySurfaceVertexSkinLayer* layer) : m_layer(layer) {}
  ~LayerReference() {
    if (m_layer) m_layer->Release();
  }
  LayerReference(const LayerReference&) = delete;
  LayerReference& operator=(const LayerReference&) = delete;
  KEPPolySurfaceVertexSkinLayer* Get() const { return m_layer; }
  void Release() {
    if (m_layer) m_layer->Release();
    m_layer = nullptr;
  }

 private:
  KEPPolySurfaceVertexSkinLayer* m_layer;
};

// What the weight loop reads, gathered so the loop can live outside the skin step.
struct InfluenceTables {
  const int* counts;         // v influence counts
  int positionCount;         // v
  const int* indices;        // s x t values of <v>
  long long stride;          // s
  int jointOffset;
  int weightOffset;
  const double* weights;     // w weights
  int weightCount;           // w
  const int* jointOfName;    // n joint indices, by position in Name_array
  int nameCount;             // n
  int jointCount;            // N: room in the per-position arrays
};

// Turns the influences of every position into SetWeights calls: on position p + 1 without a
// mapping, else on each mesh vertex that the mapping lists for p (only the first
// `mappedPositions` positions are given calls; they are the positions the mesh has vertices
// for). Gives 0, or the failure line of the
// first influence that does not fit the tables.
int WriteSkinWeights(const InfluenceTables& in, KEPRawCollint* mapping, int mappedPositions,
                     KEPPolySurfaceVertexSkinLayer& layer, short* jointIndices, float* jointWeights) {
  long long base = 0;
  for (int p = 0; p < in.positionCount; ++p) {
    int kept = 0;
    for (int i = 0; i < in.counts[p]; ++i) {
      const long long group = base + static_cast<long long>(i) * in.stride;
      const int weightIndex = in.indices[group + in.weightOffset];
      if (weightIndex < 0 || weightIndex >= in.weightCount) return kLineWeightIndex;
      const double x = in.weights[weightIndex];
      if (!(x > kMinWeight)) continue;
      // The joint of a dropped influence is never looked at, so exporters' -1 ("the bind
      // shape") on zero weights still reads; a kept one must name a joint of Name_array.
      const int jointPosition = in.indices[group + in.jointOffset];
      if (jointPosition < 0 || jointPosition >= in.nameCount) return kLineJointPosition;
      if (kept == in.jointCount) return kLineTooManyInfluences;
      const int joint = in.jointOfName[jointPosition];
      if (joint > SHRT_MAX) return kLineJointIndexRange;
      jointIndices[kept] = static_cast<short>(joint);
      jointWeights[kept] = static_cast<float>(x);
      ++kept;
    }
    if (!mapping) {
      if (p < mappedPositions) layer.SetWeights(p + 1, kept, jointIndices, jointWeights);
    } else if (p < mappedPositions) {
      const KEPRawCollint& vertices = mapping[p];
      for (int r = 1; r <= vertices.Size(); ++r)
        layer.SetWeights(vertices[r], kept, jointIndices, jointWeights);
    }
    base += in.stride * in.counts[p];
  }
  return 0;
}

// Reads the offsets of the vertex_weights inputs. Gives 0, or a failure line.
int ReadInfluenceOffsets(KEPMOXMLParserUtils& xml, const KEPIDOMNode_var& vertexWeights,
                         int& jointOffset, int& weightOffset, int& largestOffset) {
  jointOffset = weightOffset = largestOffset = -1;
  int position = -1;
  for (;;) {
    KEPIDOMNode_var input = xml.FindNode(vertexWeights, "input", 0, position + 1, &position);
    if (input.IsNull()) break;
    KEPUnicodeString text;
    xml.GetNodeAttribute(input, "offset", text);
    int offset = 0;
    const char* begin = text.ConvertToChar();
    if (text.IsEmpty() ||
        !KEPMOXMLParserUtils::ConvertInt(begin, begin + text.GetLengthInChar(), offset))
      return kLineOffset;
    // A negative offset would index before each group of <v>.
    if (offset < 0) return kLineNegativeOffset;
    KEPUnicodeString semantic;
    xml.GetNodeAttribute(input, "semantic", semantic);
    if (semantic == "JOINT")
      jointOffset = offset;
    else if (semantic == "WEIGHT")
      weightOffset = offset;
    if (offset > largestOffset) largestOffset = offset;
  }
  if (jointOffset < 0 || weightOffset < 0) return kLineMissingInput;
  return 0;
}

// Gives a text's storage back once it has been converted (bulk texts can be large).
void DropText(KEPUnicodeString& text) { std::string().swap(text.Std()); }

void PrintAssertionBanner() {
  KEPMOConsolePrintf("************************************\n*\n* %s\n*\n************************************",
                     "Assertion Failed");
}

}  // namespace

// ---- Controllers ------------------------------------------------------------------------

unsigned char KEPMOColladaParser::ProcessNode_library_controllers(KEPIDOMNode_var collada,
                                                                  const KEPUnicodeString& fileId) {
  KEPIDOMNode_var library = m_xml.FindNode(collada, "library_controllers", 0, 0, nullptr);
  if (library.IsNull()) return 1;
  if (!m_skeletonDescription)
    return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineControllersNoDescription);
  KEPMOColladaParserSkin* container = GetOrCreateParserSkin(fileId);
  if (!container) return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineControllersNoContainer);

  // Each skin moves the XML helper's own look-up cursor elsewhere, so the controller step
  // continues along the library's child list from the previous controller instead.
  m_controllerCursorLibrary = library->GetImpl();
  m_controllerCursorChildren = library->GetChildNodes();
  m_controllerCursorIndex = -1;
  m_controllerCursorPosition = -1;
  unsigned char result = 1;
  for (int index = 0;; ++index) {
    unsigned char done = 0;
    if (!ProcessNode_controller(library, index, done, fileId, *container)) {
      result = m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineControllerFailed);
      break;
    }
    if (done) break;
  }
  // The cursor belongs to this document only.
  m_controllerCursorLibrary = nullptr;
  m_controllerCursorChildren = KEPIDOMNodeList_var();
  return result;
}

unsigned char KEPMOColladaParser::ProcessNode_controller(KEPIDOMNode_var library, int index,
                                                         unsigned char& done,
                                                         const KEPUnicodeString& fileId,
                                                         KEPMOColladaParserSkin& skin) {
  done = 0;
  // The index-th controller child: found from the previous one when the controllers step is
  // reading this library in order, else counted from the first child.
  const bool cursor = !library.IsNull() && library->GetImpl() == m_controllerCursorLibrary &&
                      !m_controllerCursorChildren.IsNull();
  KEPIDOMNode_var controller;
  int position = -1;
  if (cursor && index == m_controllerCursorIndex + 1) {
    const int length = m_controllerCursorChildren->GetLength();
    for (int p = m_controllerCursorPosition + 1; p < length; ++p) {
      KEPIDOMNode_var child = m_controllerCursorChildren->Item(p);
      if (child->GetNodeType() == KEP_DOM_ELEMENT_NODE && child->GetNodeName() == "controller") {
        controller = child;
        position = p;
        break;
      }
    }
  } else {
    controller = m_xml.FindNode(library, "controller", index, 0, &position);
  }
  if (controller.IsNull()) {
    done = 1;
    return 1;
  }
  if (cursor) {
    m_controllerCursorIndex = index;
    m_controllerCursorPosition = position;
  }

  if (!ProcessNode_skin(controller, fileId, skin))
    return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineSkinFailed);
  return 1;
}

// ---- One skin ---------------------------------------------------------------------------

unsigned char KEPMOColladaParser::ProcessNode_skin(KEPIDOMNode_var controller, const KEPUnicodeString&,
                                                   KEPMOColladaParserSkin& container) {
  KEPIDOMNode_var skin = m_xml.FindNode(controller, "skin", 0, 0, nullptr);
  if (skin.IsNull()) {
    ReportExpecting(controller, "skin");
    return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineNoSkin);
  }

  // Bind shape.
  KEPIDOMNode_var bindShapeNode = m_xml.FindNode(skin, "bind_shape_matrix", 0, 0, nullptr);
  if (bindShapeNode.IsNull()) return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineNoBindShape);
  KEPMO4x4Matrix bindShape;
  if (!ProcessNode_Matrix(bindShapeNode, bindShape))
    return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineBadBindShape);

  // Joint names and inverse bind matrices.
  if (m_xml.FindNode(skin, "joints", 0, 0, nullptr).IsNull())
    return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineNoJoints);
  KEPIDOMNode_var jointSource;
  if (!ProcessNode_FindSource(skin, "joints", "JOINT", jointSource, 0))
    return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineNoJointSource);
  KEPIDOMNode_var nameArray = m_xml.FindNode(jointSource, "Name_array", 0, 0, nullptr);
  if (nameArray.IsNull()) return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineNoNameArray);
  int nameCount = 0;
  if (!m_xml.GetNodeIntAttribute(nameArray, "count", nameCount))
    return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineNameArrayCount);

  KEPUnicodeString nameText;
  const unsigned char nameTextRead = m_xml.GetNodeText(nameArray, nameText);

  // A negative count is refused as it stands. More names than the text can hold are not
  // allocated for: the name step fails on the count before it stores any entry.
  if (nameCount < 0) return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineNameCountUnsound);
  if (!KEPMOCountFits(nameCount, 1, nameText.Std().size())) {
    KEPMOSkeletonJointDescription* none = nullptr;
    ProcessNode_JointsFromNameArray(nameArray, &none, nameCount);
    return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineJointNames);
  }

  KEPMemAllocator& allocator = m_factory->GetAllocator();
  {
    // The resolved joints are not needed afterwards: the step only proves every name resolves.
    KEPMOScratch<KEPMOSkeletonJointDescription*> jointDescriptions(allocator, nameCount);
    // A refused array reaches the reader as no buffer, which it rejects (so below as well).
    if (!ProcessNode_JointsFromNameArray(nameArray, jointDescriptions.Get(), nameCount))
      return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineJointNames);
  }
  // From here on nameCount is the number of names in the text.

  KEPIDOMNode_var bindSource;
  if (!ProcessNode_FindSource(skin, "joints", "INV_BIND_MATRIX", bindSource, 0))
    return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineNoBindSource);
  KEPIDOMNode_var bindArray = m_xml.FindNode(bindSource, "float_array", 0, 0, nullptr);
  if (bindArray.IsNull()) return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineNoBindArray);

  // The text was read before the name step; the document has not changed since.
  if (!nameTextRead) return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineNameArrayText);
  KEPListValKEPUnicodeString jointNames;
  KEPMOXMLParserUtils::Tokenize(nameText, ' ', jointNames);
  DropText(nameText);

  KEPMOScratch<KEPCDSTransformation> inverseBindByName(allocator, nameCount);
  if (!ProcessNode_PlacementFromFloatData(bindArray, inverseBindByName.Get(), nameCount))
    return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineInverseBinds);

  if (!m_skeletonDescription) {
    PrintAssertionBanner();
    return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineAssertion);
  }
  const int jointCount = m_skeletonDescription->GetNbJoints();
  KEPMOScratch<KEPCDSTransformation> inverseBindByJoint(allocator, jointCount);
  // The joint index of each name, kept so the weight loop need not look names up again.
  KEPMOScratch<int> jointOfName(allocator, nameCount);
  if (!inverseBindByJoint || !jointOfName)
    return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineJointIndex);
  for (int k = 1; k <= jointNames.Size(); ++k) {
    const int j = GetJointFromSid(jointNames[k]);
    if (j < 0 || j >= jointCount) return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineJointIndex);
    inverseBindByJoint[static_cast<size_t>(j)] = inverseBindByName[static_cast<size_t>(k - 1)];
    jointOfName[static_cast<size_t>(k - 1)] = j;
  }

  // Vertex weights.
  KEPIDOMNode_var vertexWeights = m_xml.FindNode(skin, "vertex_weights", 0, 0, nullptr);
  if (vertexWeights.IsNull()) return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineNoVertexWeights);
  KEPIDOMNode_var weightSource;
  if (!ProcessNode_FindSource(skin, "vertex_weights", "WEIGHT", weightSource, 0))
    return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineNoWeightSource);
  KEPIDOMNode_var weightArray = m_xml.FindNode(weightSource, "float_array", 0, 0, nullptr);
  if (weightArray.IsNull()) return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineNoWeightArray);
  int weightCount = 0;
  if (!m_xml.GetNodeIntAttribute(weightArray, "count", weightCount))
    return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineWeightCount);
  // A negative count is refused as it stands. More weights than the text can hold are not
  // allocated for: the reader stores none for such a count and fails on it.
  if (weightCount < 0) return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineWeightCountUnsound);
  {
    KEPMONodeText weightText;
    weightText.Read(m_xml, weightArray);
    if (!KEPMOCountFits(weightCount, 1, weightText.Length())) {
      double none = 0;
      ProcessNode_PositionFromFloatData(weightArray, &none, weightCount);
      return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineWeights);
    }
  }
  KEPMOScratch<double> weights(allocator, weightCount, KEPMOUnset{});
  if (!ProcessNode_PositionFromFloatData(weightArray, weights.Get(), weightCount))
    return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineWeights);

  int positionCount = 0;  // v
  if (!m_xml.GetNodeIntAttribute(vertexWeights, "count", positionCount))
    return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineVertexWeightsCount);
  KEPIDOMNode_var vcount = m_xml.FindNode(vertexWeights, "vcount", 0, 0, nullptr);
  if (vcount.IsNull()) return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineNoVcount);
  // Texts are read before their arrays are allocated, so that each count is checked against
  // what its text can hold first.
  KEPMONodeText vcountText;
  if (!vcountText.Read(m_xml, vcount)) return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineVcountText);
  // A negative count is refused as it stands; more counts than the text can hold are not
  // allocated for (the integer reader counts the tokens before it stores any).
  if (positionCount < 0) return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLinePositionCountUnsound);
  if (!KEPMOCountFits(positionCount, 1, vcountText.Length())) {
    int none = 0;
    KEPMOIntegersFromText(m_xml, vcountText.Data(), vcountText.Length(), &none, positionCount, 0, 1);
    return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineVcount);
  }
  KEPMOScratch<int> counts(allocator, positionCount, KEPMOUnset{});
  if (!KEPMOIntegersFromText(m_xml, vcountText.Data(), vcountText.Length(), counts.Get(), positionCount, 0, 1))
    return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineVcount);
  long long influenceCount = 0;  // t
  for (int p = 0; p < positionCount; ++p) {
    if (counts[static_cast<size_t>(p)] < 0) return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineInfluenceCounts);
    influenceCount += counts[static_cast<size_t>(p)];
    if (influenceCount > INT_MAX) return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineInfluenceCounts);
  }

  KEPIDOMNode_var vNode = m_xml.FindNode(vertexWeights, "v", 0, 0, nullptr);
  if (vNode.IsNull()) return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineNoV);
  int jointOffset = -1, weightOffset = -1, largestOffset = -1;
  if (const int line = ReadInfluenceOffsets(m_xml, vertexWeights, jointOffset, weightOffset, largestOffset))
    return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, line);
  const long long stride = static_cast<long long>(largestOffset) + 1;  // s
  KEPMONodeText vText;
  if (!vText.Read(m_xml, vNode)) return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineVText);
  int indexCount = 0;  // s x t; a product beyond int is refused as it stands
  if (!KEPMOCheckedProduct(influenceCount, stride, indexCount))
    return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineIndexCountUnsound);
  if (!KEPMOCountFits(indexCount, 1, vText.Length())) {
    int none = 0;
    KEPMOIntegersFromText(m_xml, vText.Data(), vText.Length(), &none, indexCount, 0, 1);
    return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineV);
  }
  KEPMOScratch<int> indices(allocator, indexCount, KEPMOUnset{});
  if (!KEPMOIntegersFromText(m_xml, vText.Data(), vText.Length(), indices.Get(), indexCount, 0, 1))
    return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineV);

  // Skin layer.
  if (!m_skeletonDescription) return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineLayerNoDescription);
  LayerReference layer(KEPPolySurfaceVertexSkinLayer::CreatePolySurfaceVertexSkinLayer());
  if (!layer.Get()) return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineNoLayer);
  KEPUnicodeString skinId;
  m_xml.GetNodeAttribute(skin, "source", skinId);
  if (!skinId.IsEmpty() && skinId.ConvertToChar()[0] == '#')
    skinId = skinId.SubString(1, skinId.GetLengthInChar() - 1);
  layer.Get()->SetModeAnimation(1);

  KEPMOScratch<short> jointIndices(allocator, jointCount);
  KEPMOScratch<float> jointWeights(allocator, jointCount);
  if (!jointIndices || !jointWeights) return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineNoLayer);

  KEPRawCollint* mapping = nullptr;
  int mappedPositions = 0;
  const int entry = container.GetSkinIndex(skinId);
  if (entry >= 0) mapping = container.GetVertexMapping(entry);
  if (mapping) {
    // The container keeps no length with a mapping. Its lists together name each vertex of the
    // mesh made with it exactly once, so the positions up to the one naming the last vertex
    // are known to be held; every later position has no vertex (an empty list, or no element
    // at all when vertex_weights counts more positions than the geometry has) and gets no call.
    KEPIPolyMesh* mesh = container.GetPolyMesh(entry);
    const long long vertexCount = mesh ? mesh->GetNbVertices() : 0;
    long long listed = 0;
    while (mappedPositions < positionCount && listed < vertexCount) listed += mapping[mappedPositions++].Size();
  } else if (entry >= 0) {
    // Without a mapping position p is mesh vertex p + 1; a vertex_weights that counts more
    // positions than the mesh has vertices gives the extra positions no call, as with a mapping,
    // rather than weights on vertices that do not exist.
    if (KEPIPolyMesh* mesh = container.GetPolyMesh(entry)) mappedPositions = mesh->GetNbVertices();
    else mappedPositions = positionCount;
  } else {
    mappedPositions = positionCount;
  }

  // The layer's weights (a call per vertex that a position's weights go to, with at most that
  // position's influences) and the bind-pose skeleton, counted before the weights are stored.
  {
    size_t calls = 0, influences = 0;
    for (int p = 0; p < positionCount && p < mappedPositions; ++p) {
      const size_t vertices = mapping ? static_cast<size_t>(mapping[p].Size()) : 1;
      calls += vertices;
      influences += vertices * static_cast<size_t>(counts[static_cast<size_t>(p)]);
    }
    const size_t skinBytes = KEPPolySurfaceVertexSkinLayer::StorageBytesFor(calls, influences) +
                             KEPMOSkeleton::StorageBytesFor(jointCount);
    if (!m_meter.Reserve(skinBytes, 0)) {
      m_meter.Report("the skin of \"" + skinId.Std() + "\"", skinBytes);
      return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineSkinMemory);
    }
  }

  InfluenceTables tables;
  tables.counts = counts.Get();
  tables.positionCount = positionCount;
  tables.indices = indices.Get();
  tables.stride = stride;
  tables.jointOffset = jointOffset;
  tables.weightOffset = weightOffset;
  tables.weights = weights.Get();
  tables.weightCount = weightCount;
  tables.jointOfName = jointOfName.Get();
  tables.nameCount = nameCount;
  tables.jointCount = jointCount;
  if (const int line = WriteSkinWeights(tables, mapping, mappedPositions, *layer.Get(), jointIndices.Get(),
                                        jointWeights.Get()))
    return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, line);

  jointIndices.Reset();
  jointWeights.Reset();
  container.SetSkinLayer(skinId, layer.Get());
  layer.Release();
  // A skin of no stored mesh makes a new entry, which may find no room in the container: the
  // layer was not kept then.
  if (container.GetSkinIndex(skinId) < 0) return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineNoLayer);
  indices.Reset();
  counts.Reset();
  weights.Reset();
  jointOfName.Reset();
  inverseBindByName.Reset();

  // Bind-pose skeleton.
  KEPMOSkeleton* skeleton = m_factory->CreateSkeleton(m_skeletonDescription, nullptr);
  if (!skeleton) return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineNoSkeleton);
  PoseBindSkeleton(*m_skeletonDescription, *skeleton, inverseBindByJoint.Get(), jointCount, bindShape);
  container.SetSkeleton(skinId, skeleton);
  m_factory->Release(skeleton);
  return 1;
}

// ---- Joint names ------------------------------------------------------------------------

unsigned char KEPMOColladaParser::ProcessNode_JointsFromNameArray(KEPIDOMNode_var nameArray,
                                                                  KEPMOSkeletonJointDescription** joints,
                                                                  int count) {
  if (nameArray.IsNull() || !joints || !m_skeletonDescription)
    return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineNameArguments);
  KEPUnicodeString text;
  m_xml.GetNodeText(nameArray, text);
  KEPListValKEPUnicodeString names;
  KEPMOXMLParserUtils::Tokenize(text, ' ', names);
  if (names.Size() != count) return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineNameCount);
  for (int k = 1; k <= names.Size(); ++k) {
    const int index = GetJointFromSid(names[k]);
    if (index < 0) return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineUnknownName);
    KEPMOSkeletonJointDescription* joint = m_skeletonDescription->GetJoint(index);
    if (!joint) return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineUnknownName);
    joints[k - 1] = joint;
  }
  return 1;
}

// ---- Skinned skeletons ------------------------------------------------------------------

KEPMOSkinnedSkeletonDescription* KEPMOColladaParser::CreateSkinnedSkeletonDescription(
    const KEPUnicodeString& fileId) {
  KEPMOColladaParserSkin* container = static_cast<KEPMOColladaParserSkin*>(m_skinRegistry.Locate(fileId));
  if (!container) return nullptr;
  KEPPolyBody** meshes = container->GetMeshes(0);
  KEPMOSkeleton** skeletons = container->GetSkeletons();
  if (!skeletons) return nullptr;
  KEPPolySurfaceVertexSkinLayer** layers = container->GetSkinLayers();
  const int count = container->GetNbSkins();
  KEPMOSkinnedSkeletonDescription* description =
      m_factory->CreateSkinnedSkeletonDescription(skeletons, meshes, layers, count, nullptr);
  if (!description || count < 1) return description;
  for (int i = 0; i < count; ++i) {
    const KEPUnicodeString texture = container->GetTexture(i);
    description->SetTexture(i, texture.ConvertToChar());
  }
  return description;
}

KEPMOSkinnedSkeleton* KEPMOColladaParser::CreateSkinnedSkeleton(
    const KEPUnicodeString& fileId, KEPMOSkinnedSkeletonDescription** description) {
  KEPMOColladaParserSkin* container = static_cast<KEPMOColladaParserSkin*>(m_skinRegistry.Locate(fileId));
  if (!container) return nullptr;
  // The hand-over comes first: from here on the meshes are the caller's, whatever follows.
  KEPPolyBody** meshes = container->GetMeshes(1);
  KEPMOSkeleton** skeletons = container->GetSkeletons();
  if (!skeletons) return nullptr;
  KEPPolySurfaceVertexSkinLayer** layers = container->GetSkinLayers();
  const int count = container->GetNbSkins();
  KEPMOSkinnedSkeletonDescription* made =
      m_factory->CreateSkinnedSkeletonDescription(skeletons, meshes, layers, count, nullptr);
  if (made) {
    for (int i = 0; i < count; ++i) {
      const KEPUnicodeString texture = container->GetTexture(i);
      made->SetTexture(i, texture.ConvertToChar());
    }
    for (int k = 0; k < m_correctiveShapeCount; ++k)
      made->AddCorrectiveShape(m_correctiveShapes[k].first, m_correctiveShapes[k].second);
  }
  if (description) *description = made;
  if (!made) return nullptr;
  KEPMOSkinnedSkeleton* skinned = m_factory->CreateSkinnedSkeleton(made, nullptr);
  // The skinned skeleton holds its description; the pointer handed out carries no hold. Without
  // a skinned skeleton the release below destroys the description, so none is handed out.
  if (!skinned && description) *description = nullptr;
  m_factory->Release(made);
  return skinned;
}
