// Controller import: the skin controllers of a document become skin layers (per-vertex joint
// weights on the meshes of the geometry reader) and skeletons posed in each skin's bind pose,
// both kept in the document's skin container. The skinned skeletons are made from that
// container on request.
#include <climits>
#include <optional>
#include <string>

#include "KEPMO4x4Matrix.h"
#include "KEPMOColladaInternal.h"
#include "KEPMOColladaParser.h"

using namespace kepmo::detail;

namespace {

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
    placement = Product(inverseBindShape, placement);
    if (MOSkeletonJoint* parent = impl->GetParent()) {
      KEPCDSTransformation parentAbsolute;
      parent->GetAbsoluteTransformation(parentAbsolute);
      KEPCDSTransformation inverseParent;
      parentAbsolute.Inverse(inverseParent);
      placement = Product(inverseParent, placement);
    }
    impl->SetPlacement(placement);
  }
}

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
// for). Gives nothing, or the failure point of the first influence that does not fit the
// tables.
std::optional<Failure> WriteSkinWeights(const InfluenceTables& in, KEPRawCollint* mapping, int mappedPositions,
                                        KEPPolySurfaceVertexSkinLayer& layer, short* jointIndices,
                                        float* jointWeights) {
  long long base = 0;
  for (int p = 0; p < in.positionCount; ++p) {
    int kept = 0;
    for (int i = 0; i < in.counts[p]; ++i) {
      const long long group = base + static_cast<long long>(i) * in.stride;
      const int weightIndex = in.indices[group + in.weightOffset];
      if (weightIndex < 0 || weightIndex >= in.weightCount) return Failure::WeightIndexRange;
      const double x = in.weights[weightIndex];
      if (!(x > kMinSkinWeight)) continue;
      // The joint of a dropped influence is never looked at, so exporters' -1 ("the bind
      // shape") on zero weights still reads; a kept one must name a joint of Name_array.
      const int jointPosition = in.indices[group + in.jointOffset];
      if (jointPosition < 0 || jointPosition >= in.nameCount) return Failure::JointPositionRange;
      if (kept == in.jointCount) return Failure::TooManyInfluences;
      const int joint = in.jointOfName[jointPosition];
      if (joint > SHRT_MAX) return Failure::JointIndexTooLarge;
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
  return std::nullopt;
}

// Gives a text's storage back once it has been converted (bulk texts can be large).
void DropText(KEPUnicodeString& text) { std::string().swap(text.Std()); }

void PrintAssertionBanner() {
  ConsolePrintf("************************************\n*\n* %s\n*\n************************************",
                "Assertion Failed");
}

}  // namespace

// ---- Helpers shared with the extended import ----------------------------------------------

KEPCDSTransformation kepmo::detail::Product(const KEPCDSTransformation& a, const KEPCDSTransformation& b) {
  KEPCDSTransformation result;
  KEPCDS3x3Matrix matrix = b.GetMatrix();
  matrix.MultFromLeftBy(a.GetMatrix());
  result.SetMatrix(matrix);
  result.SetVector(a.GetMatrix() * b.GetVector() + a.GetVector());
  return result;
}

std::optional<Failure> kepmo::detail::ReadInfluenceOffsets(KEPMOXMLParserUtils& xml,
                                                           const KEPIDOMNode_var& vertexWeights, int& jointOffset,
                                                           int& weightOffset, int& largestOffset) {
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
      return Failure::InfluenceOffset;
    // A negative offset would index before each group of <v>.
    if (offset < 0) return Failure::InfluenceOffsetNegative;
    KEPUnicodeString semantic;
    xml.GetNodeAttribute(input, "semantic", semantic);
    if (semantic == "JOINT")
      jointOffset = offset;
    else if (semantic == "WEIGHT")
      weightOffset = offset;
    if (offset > largestOffset) largestOffset = offset;
  }
  if (jointOffset < 0 || weightOffset < 0) return Failure::InfluenceInputMissing;
  return std::nullopt;
}

int kepmo::detail::MappedPositionCount(bool entry, KEPRawCollint* mapping, KEPIPolyMesh* mesh, int positionCount) {
  int mappedPositions = 0;
  if (mapping) {
    // The container keeps no length with a mapping. Its lists together name each vertex of the
    // mesh made with it exactly once, so the positions up to the one naming the last vertex
    // are known to be held; every later position has no vertex (an empty list, or no element
    // at all when vertex_weights counts more positions than the geometry has) and gets no call.
    const long long vertexCount = mesh ? mesh->GetNbVertices() : 0;
    long long listed = 0;
    while (mappedPositions < positionCount && listed < vertexCount) listed += mapping[mappedPositions++].Size();
  } else if (entry) {
    // Without a mapping position p is mesh vertex p + 1; a vertex_weights that counts more
    // positions than the mesh has vertices gives the extra positions no call, as with a mapping,
    // rather than weights on vertices that do not exist.
    if (mesh) mappedPositions = mesh->GetNbVertices();
    else mappedPositions = positionCount;
  } else {
    mappedPositions = positionCount;
  }
  return mappedPositions;
}

size_t kepmo::detail::SkinStorageBytes(const int* influencesOf, int positionCount, int mappedPositions,
                                       const KEPRawCollint* mapping, int jointCount) {
  size_t calls = 0, influences = 0;
  for (int p = 0; p < positionCount && p < mappedPositions; ++p) {
    const size_t vertices = mapping ? static_cast<size_t>(mapping[p].Size()) : 1;
    calls += vertices;
    influences += vertices * static_cast<size_t>(influencesOf[p]);
  }
  return KEPPolySurfaceVertexSkinLayer::StorageBytesFor(calls, influences) + KEPMOSkeleton::StorageBytesFor(jointCount);
}

// ---- Controllers ------------------------------------------------------------------------

unsigned char KEPMOColladaParser::ProcessNode_library_controllers(KEPIDOMNode_var collada,
                                                                  const KEPUnicodeString& fileId) {
  KEPIDOMNode_var library = m_xml.FindNode(collada, "library_controllers", 0, 0, nullptr);
  if (library.IsNull()) return 1;
  if (!m_skeletonDescription) return Fail(m_xml, Failure::ControllersNoDescription);
  KEPMOColladaParserSkin* container = GetOrCreateParserSkin(fileId);
  if (!container) return Fail(m_xml, Failure::ControllersNoContainer);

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
      result = Fail(m_xml, Failure::ControllerFailed);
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

  if (!ProcessNode_skin(controller, fileId, skin)) return Fail(m_xml, Failure::SkinFailed);
  return 1;
}

// ---- One skin ---------------------------------------------------------------------------

// The skin step, as the steps below read it, in this order: the bind shape, the joint names,
// the inverse bind matrices (and each name's joint), the weights, the influence counts of
// vcount, the influence indices of v, the skin layer, the positions that get weights, the
// storage counted against the memory limit, the weights stored in the layer, and the
// bind-pose skeleton. Each step gives false once it has written its failure points; the
// arrays live as long as the reading unless a step gives them back sooner.
struct KEPMOColladaParser::SkinReading {
  SkinReading(KEPMOColladaParser& reader, const KEPIDOMNode_var& skinElement, KEPMOColladaParserSkin& skins)
      : parser(reader),
        xml(reader.m_xml),
        allocator(reader.m_factory->GetAllocator()),
        skin(skinElement),
        container(skins) {}

  unsigned char ReadBindShape();
  unsigned char ReadJointNames();
  unsigned char ReadInverseBinds();
  unsigned char ReadWeights();
  unsigned char ReadInfluenceCounts();
  unsigned char ReadInfluenceIndices();
  unsigned char MakeLayer();
  void FindMappedPositions();
  unsigned char ReserveSkin();
  unsigned char StoreLayer();
  unsigned char StoreBindSkeleton();
  unsigned char Fail(Failure point) { return kepmo::detail::Fail(xml, point); }

  KEPMOColladaParser& parser;
  KEPMOXMLParserUtils& xml;
  KEPMemAllocator& allocator;
  const KEPIDOMNode_var skin;
  KEPMOColladaParserSkin& container;

  KEPMO4x4Matrix bindShape;

  // Joint names: n, once the name step has checked it the number of names in the text.
  KEPIDOMNode_var nameArray;
  int nameCount = 0;
  KEPUnicodeString nameText;
  unsigned char nameTextRead = 0;
  KEPListValKEPUnicodeString jointNames;

  std::optional<Scratch<KEPCDSTransformation>> inverseBindByName;
  int jointCount = 0;  // N, the description's
  std::optional<Scratch<KEPCDSTransformation>> inverseBindByJoint;
  // The joint index of each name, kept so the weight loop need not look names up again.
  std::optional<Scratch<int>> jointOfName;

  KEPIDOMNode_var vertexWeights;
  int weightCount = 0;  // w
  std::optional<Scratch<double>> weights;

  int positionCount = 0;  // v
  NodeText vcountText;
  std::optional<Scratch<int>> counts;
  long long influenceCount = 0;  // t

  int jointOffset = -1;
  int weightOffset = -1;
  long long stride = 0;  // s
  NodeText vText;
  std::optional<Scratch<int>> indices;  // s x t

  LayerReference<KEPPolySurfaceVertexSkinLayer> layer;  // the creation reference, until the container has it
  KEPUnicodeString skinId;
  std::optional<Scratch<short>> jointIndices;
  std::optional<Scratch<float>> jointWeights;

  KEPRawCollint* mapping = nullptr;
  int mappedPositions = 0;
};

unsigned char KEPMOColladaParser::SkinReading::ReadBindShape() {
  KEPIDOMNode_var bindShapeNode = xml.FindNode(skin, "bind_shape_matrix", 0, 0, nullptr);
  if (bindShapeNode.IsNull()) return Fail(Failure::NoBindShape);
  if (!parser.ProcessNode_Matrix(bindShapeNode, bindShape)) return Fail(Failure::BadBindShape);
  return 1;
}

// The names of the joint source, each resolved to a joint of the description.
unsigned char KEPMOColladaParser::SkinReading::ReadJointNames() {
  if (xml.FindNode(skin, "joints", 0, 0, nullptr).IsNull()) return Fail(Failure::NoJoints);
  KEPIDOMNode_var jointSource;
  if (!parser.ProcessNode_FindSource(skin, "joints", "JOINT", jointSource, 0)) return Fail(Failure::NoJointSource);
  nameArray = xml.FindNode(jointSource, "Name_array", 0, 0, nullptr);
  if (nameArray.IsNull()) return Fail(Failure::NoNameArray);
  if (!xml.GetNodeIntAttribute(nameArray, "count", nameCount)) return Fail(Failure::NameArrayCount);

  nameTextRead = xml.GetNodeText(nameArray, nameText);

  // A negative count is refused as it stands. More names than the text can hold are not
  // allocated for: the name step fails on the count before it stores any entry.
  if (nameCount < 0) return Fail(Failure::NameCountNegative);
  if (!CountFits(nameCount, 1, nameText.Std().size())) {
    KEPMOSkeletonJointDescription* none = nullptr;
    parser.ProcessNode_JointsFromNameArray(nameArray, &none, nameCount);
    return Fail(Failure::JointNamesFailed);
  }

  // The resolved joints are not needed afterwards: the step only proves every name resolves.
  Scratch<KEPMOSkeletonJointDescription*> jointDescriptions(allocator, nameCount);
  // A refused array reaches the reader as no buffer, which it rejects (so below as well).
  if (!parser.ProcessNode_JointsFromNameArray(nameArray, jointDescriptions.Get(), nameCount))
    return Fail(Failure::JointNamesFailed);
  // From here on nameCount is the number of names in the text.
  return 1;
}

// The inverse bind matrices by name, then by joint.
unsigned char KEPMOColladaParser::SkinReading::ReadInverseBinds() {
  KEPIDOMNode_var bindSource;
  if (!parser.ProcessNode_FindSource(skin, "joints", "INV_BIND_MATRIX", bindSource, 0))
    return Fail(Failure::NoInverseBindSource);
  KEPIDOMNode_var bindArray = xml.FindNode(bindSource, "float_array", 0, 0, nullptr);
  if (bindArray.IsNull()) return Fail(Failure::NoInverseBindArray);

  // The text was read before the name step; the document has not changed since.
  if (!nameTextRead) return Fail(Failure::NameArrayText);
  KEPMOXMLParserUtils::Tokenize(nameText, ' ', jointNames);
  DropText(nameText);

  inverseBindByName.emplace(allocator, nameCount);
  if (!parser.ProcessNode_PlacementFromFloatData(bindArray, inverseBindByName->Get(), nameCount))
    return Fail(Failure::InverseBinds);

  KEPMOSkeletonDescription* description = parser.m_skeletonDescription;
  if (!description) {
    PrintAssertionBanner();
    return Fail(Failure::NoDescriptionForBinds);
  }
  jointCount = description->GetNbJoints();
  inverseBindByJoint.emplace(allocator, jointCount);
  jointOfName.emplace(allocator, nameCount);
  if (!*inverseBindByJoint || !*jointOfName) return Fail(Failure::JointIndex);
  for (int k = 1; k <= jointNames.Size(); ++k) {
    const int j = parser.GetJointFromSid(jointNames[k]);
    if (j < 0 || j >= jointCount) return Fail(Failure::JointIndex);
    (*inverseBindByJoint)[static_cast<size_t>(j)] = (*inverseBindByName)[static_cast<size_t>(k - 1)];
    (*jointOfName)[static_cast<size_t>(k - 1)] = j;
  }
  return 1;
}

// The weights of the WEIGHT source of vertex_weights.
unsigned char KEPMOColladaParser::SkinReading::ReadWeights() {
  vertexWeights = xml.FindNode(skin, "vertex_weights", 0, 0, nullptr);
  if (vertexWeights.IsNull()) return Fail(Failure::NoVertexWeights);
  KEPIDOMNode_var weightSource;
  if (!parser.ProcessNode_FindSource(skin, "vertex_weights", "WEIGHT", weightSource, 0))
    return Fail(Failure::NoWeightSource);
  KEPIDOMNode_var weightArray = xml.FindNode(weightSource, "float_array", 0, 0, nullptr);
  if (weightArray.IsNull()) return Fail(Failure::NoWeightArray);
  if (!xml.GetNodeIntAttribute(weightArray, "count", weightCount)) return Fail(Failure::WeightCount);
  // A negative count is refused as it stands. More weights than the text can hold are not
  // allocated for: the reader stores none for such a count and fails on it.
  if (weightCount < 0) return Fail(Failure::WeightCountNegative);
  {
    NodeText weightText;
    weightText.Read(xml, weightArray);
    if (!CountFits(weightCount, 1, weightText.Length())) {
      double none = 0;
      parser.ProcessNode_PositionFromFloatData(weightArray, &none, weightCount);
      return Fail(Failure::Weights);
    }
  }
  weights.emplace(allocator, weightCount, Unset{});
  if (!parser.ProcessNode_PositionFromFloatData(weightArray, weights->Get(), weightCount))
    return Fail(Failure::Weights);
  return 1;
}

// v, the influence count of each position (vcount), and t, their sum. Texts are read before
// their arrays are allocated, so that each count is checked against what its text can hold
// first.
unsigned char KEPMOColladaParser::SkinReading::ReadInfluenceCounts() {
  if (!xml.GetNodeIntAttribute(vertexWeights, "count", positionCount)) return Fail(Failure::VertexWeightsCount);
  KEPIDOMNode_var vcount = xml.FindNode(vertexWeights, "vcount", 0, 0, nullptr);
  if (vcount.IsNull()) return Fail(Failure::VertexWeightsNoVcount);
  if (!vcountText.Read(xml, vcount)) return Fail(Failure::VertexWeightsVcountText);
  // A negative count is refused as it stands; more counts than the text can hold are not
  // allocated for.
  if (positionCount < 0) return Fail(Failure::VertexWeightsCountNegative);
  if (!ReadIntegerList(xml, allocator, vcountText, positionCount, counts)) return Fail(Failure::VertexWeightsVcount);
  const int* influences = counts->Get();
  long long total = 0;
  for (int p = 0; p < positionCount; ++p) {
    if (influences[p] < 0) return Fail(Failure::InfluenceCounts);
    total += influences[p];
    if (total > INT_MAX) return Fail(Failure::InfluenceCounts);
  }
  influenceCount = total;
  return 1;
}

// The inputs' offsets, s, and the s x t integers of v.
unsigned char KEPMOColladaParser::SkinReading::ReadInfluenceIndices() {
  KEPIDOMNode_var vNode = xml.FindNode(vertexWeights, "v", 0, 0, nullptr);
  if (vNode.IsNull()) return Fail(Failure::VertexWeightsNoV);
  int largestOffset = -1;
  if (const std::optional<Failure> failure =
          ReadInfluenceOffsets(xml, vertexWeights, jointOffset, weightOffset, largestOffset))
    return Fail(*failure);
  stride = static_cast<long long>(largestOffset) + 1;
  if (!vText.Read(xml, vNode)) return Fail(Failure::VertexWeightsVText);
  int indexCount = 0;  // s x t; a product beyond int is refused as it stands
  if (!CheckedProduct(influenceCount, stride, indexCount)) return Fail(Failure::InfluenceIndexCount);
  if (!ReadIntegerList(xml, allocator, vText, indexCount, indices)) return Fail(Failure::VertexWeightsV);
  return 1;
}

// The skin layer, named by the skin's source (without its "#"), and the per-position arrays
// of joint indices and weights that it is given.
unsigned char KEPMOColladaParser::SkinReading::MakeLayer() {
  if (!parser.m_skeletonDescription) return Fail(Failure::LayerNoDescription);
  layer.Out() = KEPPolySurfaceVertexSkinLayer::CreatePolySurfaceVertexSkinLayer();
  if (!layer.Get()) return Fail(Failure::NoSkinLayer);
  xml.GetNodeAttribute(skin, "source", skinId);
  if (!skinId.IsEmpty() && skinId.ConvertToChar()[0] == '#') skinId = skinId.SubString(1, skinId.GetLengthInChar() - 1);
  layer.Get()->SetModeAnimation(1);

  jointIndices.emplace(allocator, jointCount);
  jointWeights.emplace(allocator, jointCount);
  if (!*jointIndices || !*jointWeights) return Fail(Failure::NoSkinLayer);
  return 1;
}

// The positions whose weights go to the mesh that the skin's entry holds, and that mesh's
// vertex mapping.
void KEPMOColladaParser::SkinReading::FindMappedPositions() {
  const int entry = container.GetSkinIndex(skinId);
  if (entry >= 0) mapping = container.GetVertexMapping(entry);
  mappedPositions =
      MappedPositionCount(entry >= 0, mapping, entry >= 0 ? container.GetPolyMesh(entry) : nullptr, positionCount);
}

// The layer's weights (a call per vertex that a position's weights go to, with at most that
// position's influences) and the bind-pose skeleton, counted before the weights are stored.
unsigned char KEPMOColladaParser::SkinReading::ReserveSkin() {
  const size_t skinBytes = SkinStorageBytes(counts->Get(), positionCount, mappedPositions, mapping, jointCount);
  if (!parser.m_meter.Reserve(skinBytes, 0)) {
    parser.m_meter.Report("the skin of \"" + skinId.Std() + "\"", skinBytes);
    return Fail(Failure::SkinMemory);
  }
  return 1;
}

// The weights go into the layer, which the container then takes; the arrays they came from
// go back at once.
unsigned char KEPMOColladaParser::SkinReading::StoreLayer() {
  InfluenceTables tables;
  tables.counts = counts->Get();
  tables.positionCount = positionCount;
  tables.indices = indices->Get();
  tables.stride = stride;
  tables.jointOffset = jointOffset;
  tables.weightOffset = weightOffset;
  tables.weights = weights->Get();
  tables.weightCount = weightCount;
  tables.jointOfName = jointOfName->Get();
  tables.nameCount = nameCount;
  tables.jointCount = jointCount;
  if (const std::optional<Failure> failure = WriteSkinWeights(tables, mapping, mappedPositions, *layer.Get(),
                                                              jointIndices->Get(), jointWeights->Get()))
    return Fail(*failure);

  jointIndices->Reset();
  jointWeights->Reset();
  container.SetSkinLayer(skinId, layer.Get());
  layer.Reset();
  // A skin of no stored mesh makes a new entry, which may find no room in the container: the
  // layer was not kept then.
  if (container.GetSkinIndex(skinId) < 0) return Fail(Failure::NoSkinLayer);
  indices->Reset();
  counts->Reset();
  weights->Reset();
  jointOfName->Reset();
  inverseBindByName->Reset();
  return 1;
}

unsigned char KEPMOColladaParser::SkinReading::StoreBindSkeleton() {
  KEPMOSkeletonDescription& description = *parser.m_skeletonDescription;
  KEPMOSkeleton* skeleton = parser.m_factory->CreateSkeleton(&description, nullptr);
  if (!skeleton) return Fail(Failure::NoBindSkeleton);
  PoseBindSkeleton(description, *skeleton, inverseBindByJoint->Get(), jointCount, bindShape);
  container.SetSkeleton(skinId, skeleton);
  parser.m_factory->Release(skeleton);
  return 1;
}

unsigned char KEPMOColladaParser::ProcessNode_skin(KEPIDOMNode_var controller, const KEPUnicodeString&,
                                                   KEPMOColladaParserSkin& container) {
  KEPIDOMNode_var skin = m_xml.FindNode(controller, "skin", 0, 0, nullptr);
  if (skin.IsNull()) {
    ReportExpecting(controller, "skin");
    return Fail(m_xml, Failure::NoSkin);
  }
  SkinReading reading(*this, skin, container);
  if (!reading.ReadBindShape() || !reading.ReadJointNames() || !reading.ReadInverseBinds() ||
      !reading.ReadWeights() || !reading.ReadInfluenceCounts() || !reading.ReadInfluenceIndices() ||
      !reading.MakeLayer())
    return 0;
  reading.FindMappedPositions();
  return reading.ReserveSkin() && reading.StoreLayer() && reading.StoreBindSkeleton();
}

// ---- Joint names ------------------------------------------------------------------------

unsigned char KEPMOColladaParser::ProcessNode_JointsFromNameArray(KEPIDOMNode_var nameArray,
                                                                  KEPMOSkeletonJointDescription** joints,
                                                                  int count) {
  if (nameArray.IsNull() || !joints || !m_skeletonDescription) return Fail(m_xml, Failure::NameArguments);
  KEPUnicodeString text;
  m_xml.GetNodeText(nameArray, text);
  KEPListValKEPUnicodeString names;
  KEPMOXMLParserUtils::Tokenize(text, ' ', names);
  if (names.Size() != count) return Fail(m_xml, Failure::NameCount);
  for (int k = 1; k <= names.Size(); ++k) {
    const int index = GetJointFromSid(names[k]);
    if (index < 0) return Fail(m_xml, Failure::UnknownJointName);
    KEPMOSkeletonJointDescription* joint = m_skeletonDescription->GetJoint(index);
    if (!joint) return Fail(m_xml, Failure::UnknownJointName);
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
