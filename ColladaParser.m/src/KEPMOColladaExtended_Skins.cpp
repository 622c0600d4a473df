// Extended import: skin controllers (joints by sid or id, skins over morphs, several skins over
// one geometry, bind-pose skeletons in the extended skeleton's frame).
//
// Each controller with a skin becomes one entry of the document's skin container: its layer
// (per-vertex joint weights on the mesh of the geometry step) and its bind-pose skeleton, as the
// default controller step makes them. Controllers with only a morph are read only as the
// source of a skin (their targets are not imported).
#include <climits>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "KEPMOColladaExtended.h"
#include "../../HostInterfaces/KEPTextScan.h"

using namespace kepmo::detail;

namespace {

// An attribute value without the "#" of a URI fragment.
std::string Fragment(KEPMOXMLParserUtils& xml, const KEPIDOMNode_var& node, const char* attribute) {
  KEPUnicodeString text;
  xml.GetNodeAttribute(node, attribute, text);
  std::string value = text.Std();
  if (!value.empty() && value[0] == '#') value.erase(0, 1);
  return value;
}

// The upper 3x3 of a 4x4 matrix.
Matrix3 Linear(const KEPMO4x4Matrix& m) {
  Matrix3 a;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) a(r, c) = m(r, c);
  return a;
}

// A matrix is rigid when its upper 3x3 is a rotation within the rounding of the numbers
// exporters write (single precision, six or seven digits): its columns of length 1 and at
// right angles within kRigidWithin, and no mirror. Row 3 is not read, as KEPMO4x4Matrix::Split
// does not read it. Such matrices take the default's formula; only a true scale (an armature
// scaled by 2, or to centimetres) takes the product of the whole matrices.
constexpr double kRigidWithin = 1e-5;

bool IsRigid(const KEPMO4x4Matrix& m) {
  for (int c = 0; c < 3; ++c)
    for (int d = c; d < 3; ++d) {
      const double dot = m(0, c) * m(0, d) + m(1, c) * m(1, d) + m(2, c) * m(2, d);
      if (!(std::fabs(dot - (c == d ? 1.0 : 0.0)) <= kRigidWithin)) return false;
    }
  const double det = m(0, 0) * (m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)) -
                     m(0, 1) * (m(1, 0) * m(2, 2) - m(1, 2) * m(2, 0)) +
                     m(0, 2) * (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0));
  return det > 0.0;
}

// The inverse of an affine matrix (row 3 taken as 0 0 0 1); false when its upper 3x3 is
// singular or not finite.
bool AffineInverse(const KEPMO4x4Matrix& m, KEPMO4x4Matrix& inverse) {
  const double a = m(0, 0), b = m(0, 1), c = m(0, 2), d = m(1, 0), e = m(1, 1), f = m(1, 2), g = m(2, 0),
               h = m(2, 1), i = m(2, 2);
  const double cofactor0 = e * i - f * h, cofactor1 = f * g - d * i, cofactor2 = d * h - e * g;
  const double det = a * cofactor0 + b * cofactor1 + c * cofactor2;
  if (!(std::fabs(det) > 0.0) || !std::isfinite(det)) return false;
  const double s = 1.0 / det;
  KEPMO4x4Matrix r;
  r(0, 0) = cofactor0 * s, r(0, 1) = (c * h - b * i) * s, r(0, 2) = (b * f - c * e) * s;
  r(1, 0) = cofactor1 * s, r(1, 1) = (a * i - c * g) * s, r(1, 2) = (c * d - a * f) * s;
  r(2, 0) = cofactor2 * s, r(2, 1) = (b * g - a * h) * s, r(2, 2) = (a * e - b * d) * s;
  for (int row = 0; row < 3; ++row) {
    r(row, 3) = -(r(row, 0) * m(0, 3) + r(row, 1) * m(1, 3) + r(row, 2) * m(2, 3));
    if (!std::isfinite(r(row, 3))) return false;
  }
  for (double v : r.m)
    if (!std::isfinite(v)) return false;
  inverse = r;
  return true;
}

// The rigid part of a matrix: the rotation part of its upper 3x3 and its translation.
KEPCDSTransformation RigidPart(const KEPMO4x4Matrix& m) {
  Matrix3 rotation, rest;
  bool identityRest = false;
  RotationPart(Linear(m), rotation, rest, identityRest);
  KEPCDSTransformation t;
  KEPCDS3x3Matrix& r = t.GetMatrix();
  for (int row = 0; row < 3; ++row)
    for (int c = 0; c < 3; ++c) r(row, c) = rotation(row, c);
  t.GetVector() = KEPCDS3Vector(m(0, 3), m(1, 3), m(2, 3));
  return t;
}

// The first `count` numbers of an array's text (one that holds more than its count): false when
// one of them is not a number.
bool ReadLeadingNumbers(const NodeText& text, double* out, int count) {
  const size_t length = LeadingTokensLength(text.Data(), text.Length(), count);
  int found = 0;
  return KEPMOXMLParserUtils::ParseDoubleArray(text.Data(), length, out, count, found) && found == count;
}

// Joints up to this depth take their parent's absolute transformation as the default's bind
// pose does (composed up the chain, so that both modes give the same numbers); deeper ones take
// it from the transformations already computed, which keeps the pose linear in the joints on
// any chain. Real skeletons are far shallower.
constexpr int kComposedDepth = 64;

}  // namespace

// ---- Controllers ------------------------------------------------------------------------

unsigned char KEPMOColladaParser::ExtendedReading::ReadControllers() {
  KEPIDOMNode_var library = xml.FindNode(collada, "library_controllers", 0, 0, nullptr);
  if (library.IsNull()) return 1;

  // The controllers in document order, and by id (the first of an id, as for nodes).
  std::vector<KEPIDOMNode_var> controllers;
  std::unordered_map<std::string, KEPIDOMNode_var> controllerById;
  for (int position = -1;;) {
    KEPIDOMNode_var controller = xml.FindNode(library, "controller", 0, position + 1, &position);
    if (controller.IsNull()) break;
    controllers.push_back(controller);
    const std::string id = Fragment(xml, controller, "id");
    if (!id.empty()) controllerById.emplace(id, controller);
  }

  // The skeleton roots of each controller, from every instance that names it (each root once,
  // in the order the instances give them: a name is looked for under each root in turn).
  std::unordered_map<std::string, std::vector<int>> rootsOf;
  std::unordered_set<long long> rootSeen;  // controller instance's first index * nodes + root
  std::unordered_map<std::string, long long> firstInstance;
  for (size_t i = 0; i < controllerInstances.size(); ++i) {
    const ControllerInstance& instance = controllerInstances[i];
    const long long first = firstInstance.emplace(instance.controller, static_cast<long long>(i)).first->second;
    std::vector<int>& roots = rootsOf[instance.controller];
    for (int root : instance.skeletonRoots)
      if (rootSeen.insert(first * static_cast<long long>(nodes.size() + 1) + root).second) roots.push_back(root);
  }
  const std::vector<int> noRoots;

  // The geometries by id, gathered when a second controller over one geometry needs its element.
  std::unordered_map<std::string, KEPIDOMNode_var> geometryById;
  bool geometriesGathered = false;

  KEPMOColladaParserSkin* container = nullptr;
  // The entries the skins of this document were given.
  std::unordered_set<std::string> taken;
  for (const KEPIDOMNode_var& controller : controllers) {
    const std::string controllerId = Fragment(xml, controller, "id");
    KEPIDOMNode_var skin = xml.FindNode(controller, "skin", 0, 0, nullptr);
    if (skin.IsNull()) {
      // A morph alone is read only as the source of a skin.
      if (xml.FindNode(controller, "morph", 0, 0, nullptr).IsNull())
        ConsolePrintf("Controller \"%s\" holds neither a skin nor a morph: skipped\n", controllerId.c_str());
      continue;
    }
    if (!container) {
      container = parser.GetOrCreateParserSkin(fileId);
      if (!container) return Fail(Failure::ExtSkinNoContainer);
    }

    // The skin's geometry: its source, or the base geometry of the morph it names (through
    // morphs of morphs, at most one step per controller, so a cycle ends).
    std::string geometryId = Fragment(xml, skin, "source");
    for (size_t step = 0; step < controllers.size(); ++step) {
      const auto named = controllerById.find(geometryId);
      if (named == controllerById.end()) break;
      KEPIDOMNode_var morph = xml.FindNode(named->second, "morph", 0, 0, nullptr);
      if (morph.IsNull()) break;
      geometryId = Fragment(xml, morph, "source");
    }

    // The first skin over a geometry takes the geometry's entry, as the default names a layer
    // by its geometry. Each later skin over the same geometry gets an entry of its own under
    // its controller's id, holding the geometry built again, so that every skin keeps its own
    // weights on its own body. A later skin whose controller has no id, or whose id already
    // names an entry, has nowhere to go: it is skipped with a console line.
    std::string entry = geometryId;
    if (taken.count(geometryId)) {
      if (controllerId.empty() || taken.count(controllerId) ||
          container->GetSkinIndex(KEPUnicodeString(controllerId.c_str())) >= 0) {
        ConsolePrintf("Skin controller \"%s\" over geometry \"%s\" has no entry of its own: skipped\n",
                      controllerId.c_str(), geometryId.c_str());
        continue;
      }
      entry = controllerId;
      if (!geometriesGathered) {
        geometriesGathered = true;
        KEPIDOMNode_var geometries = xml.FindNode(collada, "library_geometries", 0, 0, nullptr);
        for (int position = -1;;) {
          KEPIDOMNode_var geometry = xml.FindNode(geometries, "geometry", 0, position + 1, &position);
          if (geometry.IsNull()) break;
          geometryById.emplace(Fragment(xml, geometry, "id"), geometry);
        }
      }
      // A skin over a geometry the document does not hold gets an entry without a body, as in
      // the default.
      const auto geometry = geometryById.find(geometryId);
      if (geometry != geometryById.end() && !BuildGeometry(geometry->second, KEPUnicodeString(entry.c_str())))
        return Fail(Failure::ExtSkinGeometryAgain);
    }
    taken.insert(entry);

    const auto roots = rootsOf.find(controllerId);
    if (!ReadSkin(skin, controllerId, KEPUnicodeString(entry.c_str()), roots == rootsOf.end() ? noRoots : roots->second,
                  *container))
      return Fail(Failure::ExtSkinFailed);
    if (parser.m_meter.Reached()) return 1;
  }
  return 1;
}

// ---- One skin ---------------------------------------------------------------------------

// The steps of one skin, in this order: the bind shape, the joints, the inverse bind matrices,
// the weights, the influences, the layer, the bind-pose skeleton. Each step gives false once it
// has written its failure points; the arrays live as long as the reading.
struct KEPMOColladaParser::ExtendedReading::ControllerReading {
  ControllerReading(ExtendedReading& owner, const KEPIDOMNode_var& skinElement, const std::string& controllerId,
                    const KEPUnicodeString& entryId, const std::vector<int>& roots, KEPMOColladaParserSkin& skins)
      : reading(owner),
        parser(owner.parser),
        xml(owner.xml),
        allocator(owner.allocator),
        skin(skinElement),
        controller(controllerId),
        entry(entryId),
        skeletonRoots(roots),
        container(skins) {}

  unsigned char ReadBindShape();
  unsigned char ReadJoints();
  unsigned char ReadInverseBinds();
  unsigned char ReadWeights();
  unsigned char ReadInfluences();
  unsigned char StoreLayer();
  unsigned char StoreBindSkeleton();
  unsigned char ApplyBindShapeToBody();
  unsigned char Fail(Failure point) { return kepmo::detail::Fail(xml, point); }

  ExtendedReading& reading;
  KEPMOColladaParser& parser;
  KEPMOXMLParserUtils& xml;
  KEPMemAllocator& allocator;
  const KEPIDOMNode_var skin;
  const std::string& controller;
  const KEPUnicodeString& entry;
  const std::vector<int>& skeletonRoots;
  KEPMOColladaParserSkin& container;

  KEPMO4x4Matrix bindShape;  // the identity when the skin gives none
  int jointCount = 0;        // N, the description's
  int nameCount = 0;         // n, the joint source's names
  std::optional<Scratch<int>> jointOfName;        // n joint indices
  std::optional<Scratch<double>> inverseBinds;    // 16 n numbers, row-major by name
  int weightCount = 0;                            // w
  std::optional<Scratch<double>> weights;
  KEPIDOMNode_var vertexWeights;
  int positionCount = 0;                          // v
  std::optional<Scratch<int>> counts;             // v influence counts
  long long influenceCount = 0;                   // t
  int jointOffset = -1, weightOffset = -1;
  long long stride = 0;                           // s
  std::optional<Scratch<int>> indices;            // s x t
};

unsigned char KEPMOColladaParser::ExtendedReading::ControllerReading::ReadBindShape() {
  // COLLADA makes bind_shape_matrix optional: without one the bind shape is the mesh as it
  // stands (the identity).
  KEPIDOMNode_var node = xml.FindNode(skin, "bind_shape_matrix", 0, 0, nullptr);
  if (!node.IsNull() && !parser.ProcessNode_Matrix(node, bindShape)) return Fail(Failure::ExtSkinBindShape);
  return 1;
}

// The joint source's names (sids, as Name_array) or ids (IDREF_array), each resolved to a joint
// of the description. Gives 2 when none of them resolves: a body part exported without its
// skeleton names joints of a document that is not there, and its mesh is imported without a
// skin rather than the whole document refused. Some resolving and others not is a document
// that does not hold together: it fails, naming those that do not.
unsigned char KEPMOColladaParser::ExtendedReading::ControllerReading::ReadJoints() {
  if (xml.FindNode(skin, "joints", 0, 0, nullptr).IsNull()) return Fail(Failure::ExtSkinNoJointSource);
  KEPIDOMNode_var source;
  if (!parser.ProcessNode_FindSource(skin, "joints", "JOINT", source, 0) || source.IsNull())
    return Fail(Failure::ExtSkinNoJointSource);
  bool byId = false;
  KEPIDOMNode_var array = xml.FindNode(source, "Name_array", 0, 0, nullptr);
  if (array.IsNull()) {
    array = xml.FindNode(source, "IDREF_array", 0, 0, nullptr);
    byId = true;
  }
  if (array.IsNull()) return Fail(Failure::ExtSkinNoJointArray);

  NodeText text;
  text.Read(xml, array);
  const int held = KEPMOXMLParserUtils::CountTokens(text.Data(), text.Length());
  // Names past the count are not read (a console line says so); fewer names than the count fail.
  long long read = held;
  if (!ArrayValuesRead(xml, array, held, false, read)) return Fail(Failure::ExtSkinJointCount);
  int count = 0;
  if (xml.GetNodeIntAttribute(array, "count", count) && count > held) return Fail(Failure::ExtSkinJointCount);
  nameCount = static_cast<int>(read);
  KEPMOSkeletonDescription* description = parser.m_skeletonDescription;
  jointCount = description ? description->GetNbJoints() : 0;
  jointOfName.emplace(allocator, nameCount, Unset{});
  if (!*jointOfName) return Fail(Failure::ExtSkinTables);

  const char* p = text.Data();
  const char* const end = p + text.Length();
  std::string name;
  // The names that do not resolve, the first few of them for the message.
  constexpr int kNamesShown = 8;
  int unresolved = 0;
  std::string shown;
  for (int k = 0; k < nameCount; ++k) {
    while (p < end && KEPTextScan::IsXmlSpace(*p)) ++p;
    const char* const begin = p;
    while (p < end && !KEPTextScan::IsXmlSpace(*p)) ++p;
    name.assign(begin, p);
    // A sid is looked for under the skeleton roots of the skin's instances first (COLLADA's
    // scoping of sids), then everywhere; an IDREF is an id.
    const int node = byId ? reading.NodeById(name) : reading.ResolveJointName(name, skeletonRoots);
    const int joint = node >= 0 && static_cast<size_t>(node) < reading.nodes.size() && reading.nodes[static_cast<size_t>(node)].joint
                          ? reading.nodes[static_cast<size_t>(node)].jointIndex
                          : -1;
    if (joint < 0 || joint >= jointCount) {
      if (unresolved++ < kNamesShown) shown += (shown.empty() ? "\"" : ", \"") + name + "\"";
      continue;
    }
    (*jointOfName)[static_cast<size_t>(k)] = joint;
  }
  if (unresolved == 0) return 1;
  if (unresolved == nameCount) {
    ConsolePrintf("Skin controller \"%s\": none of its joints is a node of the scene: its mesh is read without a skin\n",
                  controller.c_str());
    return 2;
  }
  if (unresolved > kNamesShown) shown += " and " + std::to_string(unresolved - kNamesShown) + " more";
  xml.ReportError(KEPUnicodeString(("Skin of \"" + entry.Std() + "\": " +
                                    (unresolved == 1 ? "joint " + shown + " is not a joint of the scene"
                                                     : "joints " + shown + " are not joints of the scene"))
                                       .c_str()));
  return Fail(Failure::ExtSkinUnresolvedJoint);
}

// 16 numbers per name, kept whole: the bind pose needs their scale where they have one.
unsigned char KEPMOColladaParser::ExtendedReading::ControllerReading::ReadInverseBinds() {
  KEPIDOMNode_var source;
  if (!parser.ProcessNode_FindSource(skin, "joints", "INV_BIND_MATRIX", source, 0))
    return Fail(Failure::ExtSkinNoInverseBindSource);
  KEPIDOMNode_var array = xml.FindNode(source, "float_array", 0, 0, nullptr);
  if (array.IsNull()) return Fail(Failure::ExtSkinNoInverseBindSource);
  int numbers = 0;
  if (!CheckedProduct(nameCount, 16, numbers)) return Fail(Failure::ExtSkinInverseBinds);
  // A count that the text cannot hold is not allocated for: the reader stores nothing then.
  NodeText text;
  text.Read(xml, array);
  if (!CountFits(numbers, 1, text.Length())) {
    double none = 0;
    parser.ProcessNode_PositionFromFloatData(array, &none, numbers);
    return Fail(Failure::ExtSkinInverseBinds);
  }
  // Numbers past the array's count are not read: the count must then give the 16 per name. (A
  // count that is no integer is not looked at, as before.)
  const int held = KEPMOXMLParserUtils::CountTokens(text.Data(), text.Length());
  long long read = held;
  if (!ArrayValuesRead(xml, array, held, false, read)) read = held;
  if (read < held && read != numbers) return Fail(Failure::ExtSkinInverseBinds);
  inverseBinds.emplace(allocator, numbers, Unset{});
  if (read < held ? !ReadLeadingNumbers(text, inverseBinds->Get(), numbers)
                  : !parser.ProcessNode_PositionFromFloatData(array, inverseBinds->Get(), numbers))
    return Fail(Failure::ExtSkinInverseBinds);
  return 1;
}

// The weights of the WEIGHT source of vertex_weights.
unsigned char KEPMOColladaParser::ExtendedReading::ControllerReading::ReadWeights() {
  vertexWeights = xml.FindNode(skin, "vertex_weights", 0, 0, nullptr);
  if (vertexWeights.IsNull()) return Fail(Failure::ExtSkinNoVertexWeights);
  KEPIDOMNode_var source;
  if (!parser.ProcessNode_FindSource(skin, "vertex_weights", "WEIGHT", source, 0))
    return Fail(Failure::ExtSkinNoWeightSource);
  KEPIDOMNode_var array = xml.FindNode(source, "float_array", 0, 0, nullptr);
  if (array.IsNull()) return Fail(Failure::ExtSkinNoWeightSource);
  NodeText text;
  text.Read(xml, array);
  // The count, when the array gives one, must be what it holds; without one, it holds what
  // its text holds.
  KEPUnicodeString countText;
  if (xml.GetNodeAttribute(array, "count", countText)) {
    if (!xml.GetNodeIntAttribute(array, "count", weightCount) || weightCount < 0)
      return Fail(Failure::ExtSkinWeightCount);
  } else {
    weightCount = KEPMOXMLParserUtils::CountTokens(text.Data(), text.Length());
  }
  if (!CountFits(weightCount, 1, text.Length())) {
    double none = 0;
    parser.ProcessNode_PositionFromFloatData(array, &none, weightCount);
    return Fail(Failure::ExtSkinWeights);
  }
  // Weights past the count are not read.
  const int held = KEPMOXMLParserUtils::CountTokens(text.Data(), text.Length());
  long long read = held;
  ArrayValuesRead(xml, array, held, false, read);
  weights.emplace(allocator, weightCount, Unset{});
  if (read < held ? !ReadLeadingNumbers(text, weights->Get(), weightCount)
                  : !parser.ProcessNode_PositionFromFloatData(array, weights->Get(), weightCount))
    return Fail(Failure::ExtSkinWeights);
  return 1;
}

// v, the influence counts (vcount) and t their sum; the inputs' offsets, s, and the s x t
// integers of v. Each count is checked against what its text can hold before its array is
// allocated.
unsigned char KEPMOColladaParser::ExtendedReading::ControllerReading::ReadInfluences() {
  if (!xml.GetNodeIntAttribute(vertexWeights, "count", positionCount) || positionCount < 0)
    return Fail(Failure::ExtSkinPositionCount);
  KEPIDOMNode_var vcount = xml.FindNode(vertexWeights, "vcount", 0, 0, nullptr);
  NodeText vcountText;
  // Exporters leave vcount and v out of a skin of no positions.
  if (!vcount.IsNull() || positionCount > 0) {
    if (vcount.IsNull() || !vcountText.Read(xml, vcount)) return Fail(Failure::ExtSkinVcount);
  }
  if (!ReadIntegerList(xml, allocator, vcountText, positionCount, counts)) return Fail(Failure::ExtSkinVcount);
  const int* influences = counts->Get();
  long long total = 0;
  for (int p = 0; p < positionCount; ++p) {
    if (influences[p] < 0) return Fail(Failure::ExtSkinInfluenceCounts);
    total += influences[p];
    if (total > INT_MAX) return Fail(Failure::ExtSkinInfluenceCounts);
  }
  influenceCount = total;

  int largestOffset = -1;
  if (ReadInfluenceOffsets(xml, vertexWeights, jointOffset, weightOffset, largestOffset))
    return Fail(Failure::ExtSkinInfluenceInputs);
  stride = static_cast<long long>(largestOffset) + 1;
  KEPIDOMNode_var v = xml.FindNode(vertexWeights, "v", 0, 0, nullptr);
  NodeText vText;
  if (!v.IsNull() || influenceCount > 0) {
    if (v.IsNull() || !vText.Read(xml, v)) return Fail(Failure::ExtSkinV);
  }
  int indexCount = 0;
  if (!CheckedProduct(influenceCount, stride, indexCount)) return Fail(Failure::ExtSkinV);
  if (!ReadIntegerList(xml, allocator, vText, indexCount, indices)) return Fail(Failure::ExtSkinV);
  return 1;
}

// The weights into a new layer, which the container then takes under the entry.
unsigned char KEPMOColladaParser::ExtendedReading::ControllerReading::StoreLayer() {
  // The positions that get weights, on the mesh of the entry (through its vertex mapping).
  const int index = container.GetSkinIndex(entry);
  KEPRawCollint* mapping = index >= 0 ? container.GetVertexMapping(index) : nullptr;
  const int mappedPositions =
      MappedPositionCount(index >= 0, mapping, index >= 0 ? container.GetPolyMesh(index) : nullptr, positionCount);
  const size_t bytes = SkinStorageBytes(counts->Get(), positionCount, mappedPositions, mapping, jointCount);
  if (!parser.m_meter.Reserve(bytes, 0)) {
    parser.m_meter.Report("the skin of \"" + entry.Std() + "\"", bytes);
    return Fail(Failure::ExtSkinMemory);
  }

  LayerReference<KEPPolySurfaceVertexSkinLayer> layer;
  layer.Out() = KEPPolySurfaceVertexSkinLayer::CreatePolySurfaceVertexSkinLayer();
  if (!layer.Get()) return Fail(Failure::ExtSkinLayer);
  layer.Get()->SetModeAnimation(1);
  // One influence per joint at a position: at most N, each with its sum; `slotOf` gives a
  // joint's place among the position's influences (plus one, 0 for none yet).
  Scratch<short> jointIndices(allocator, jointCount);
  Scratch<float> jointWeights(allocator, jointCount);
  Scratch<double> sums(allocator, jointCount);
  Scratch<int> slotOf(allocator, jointCount);
  if (!jointIndices || !jointWeights || !sums || !slotOf) return Fail(Failure::ExtSkinTables);

  const int* influencesOf = counts->Get();
  const int* v = indices->Get();
  long long base = 0;
  for (int p = 0; p < positionCount; ++p) {
    int kept = 0;
    for (int i = 0; i < influencesOf[p]; ++i) {
      const long long group = base + static_cast<long long>(i) * stride;
      const int weightIndex = v[group + weightOffset];
      if (weightIndex < 0 || weightIndex >= weightCount) return Fail(Failure::ExtSkinWeightIndex);
      const double x = (*weights)[static_cast<size_t>(weightIndex)];
      // As in the default, the joint of a dropped influence is never looked at.
      if (!(x > kMinSkinWeight)) continue;
      const int jointPosition = v[group + jointOffset];
      // -1 binds the influence to the bind shape itself: it moves the position with no joint,
      // so it adds nothing to the joints' weights.
      if (jointPosition == -1) continue;
      if (jointPosition < 0 || jointPosition >= nameCount) return Fail(Failure::ExtSkinJointPosition);
      const int joint = (*jointOfName)[static_cast<size_t>(jointPosition)];
      if (joint > SHRT_MAX) return Fail(Failure::ExtSkinJointIndexTooLarge);
      // Influences of one joint at one position (exporters repeat a joint, and two names may
      // resolve to one joint) are summed into one.
      int& slot = slotOf[static_cast<size_t>(joint)];
      if (slot == 0) {
        jointIndices[static_cast<size_t>(kept)] = static_cast<short>(joint);
        sums[static_cast<size_t>(kept)] = x;
        slot = ++kept;
      } else {
        sums[static_cast<size_t>(slot - 1)] += x;
      }
    }
    for (int k = 0; k < kept; ++k) {
      slotOf[static_cast<size_t>(jointIndices[static_cast<size_t>(k)])] = 0;
      jointWeights[static_cast<size_t>(k)] = static_cast<float>(sums[static_cast<size_t>(k)]);
    }
    // As the default's weights: position p is vertex p + 1 without a mapping, else each vertex
    // the mapping lists for it; positions the mesh has no vertex for get no call.
    if (p < mappedPositions) {
      if (!mapping) {
        layer.Get()->SetWeights(p + 1, kept, jointIndices.Get(), jointWeights.Get());
      } else {
        const KEPRawCollint& vertices = mapping[p];
        for (int r = 1; r <= vertices.Size(); ++r)
          layer.Get()->SetWeights(vertices[r], kept, jointIndices.Get(), jointWeights.Get());
      }
    }
    base += stride * influencesOf[p];
  }

  container.SetSkinLayer(entry, layer.Get());
  layer.Reset();
  // A skin of no stored mesh makes a new entry, which may find no room in the container.
  if (container.GetSkinIndex(entry) < 0) return Fail(Failure::ExtSkinLayer);
  return 1;
}

// Applies the bind shape matrix to every vertex of the entry's body: positions by the whole
// matrix, normals by the inverse transpose of its upper 3x3, made unit again. Gives 2 when the
// body now holds the bind-shape positions, 1 when there is nothing to apply it to (no body, or
// a matrix without an inverse, whose normals have no image) and 0 on a failure.
unsigned char KEPMOColladaParser::ExtendedReading::ControllerReading::ApplyBindShapeToBody() {
  const int index = container.GetSkinIndex(entry);
  KEPIPolyMesh* mesh = index >= 0 ? container.GetPolyMesh(index) : nullptr;
  KEPMO4x4Matrix inverse;
  if (!mesh || !AffineInverse(bindShape, inverse)) return 1;
  const KEPMO4x4Matrix& m = bindShape;
  LayerReference<KEPIPolyPositionLayer> positions;
  if (mesh->GetPositionLayer(positions.Out()) != 0 || !positions.Get()) return Fail(Failure::ExtSkinLayer);
  LayerReference<KEPIPolyNormalLayer> normals;
  if (mesh->HasNormals() && (mesh->GetNormalLayer(normals.Out()) != 0 || !normals.Get()))
    return Fail(Failure::ExtSkinLayer);
  for (int vertex = 1; vertex <= mesh->GetNbVertices(); ++vertex) {
    const double* p = mesh->GetPosition(vertex);
    if (!p) continue;
    double q[3];
    for (int r = 0; r < 3; ++r) q[r] = m(r, 0) * p[0] + m(r, 1) * p[1] + m(r, 2) * p[2] + m(r, 3);
    if (positions.Get()->SetPosition(vertex, q[0], q[1], q[2]) != 0) return Fail(Failure::ExtSkinLayer);
    const double* n = normals.Get() ? mesh->GetNormal(vertex) : nullptr;
    if (!n) continue;
    // (M^-1)^T n: row r of the transpose is column r of the inverse.
    double t[3];
    for (int r = 0; r < 3; ++r) t[r] = inverse(0, r) * n[0] + inverse(1, r) * n[1] + inverse(2, r) * n[2];
    const double length = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
    if (length > 0.0 && std::isfinite(length)) {
      for (double& c : t) c /= length;
      if (normals.Get()->SetNormal(vertex, t) != 0) return Fail(Failure::ExtSkinLayer);
    }
  }
  return 2;
}

// The skeleton posed where the skin was bound: each joint the skin names at P ∘ S ∘ X, with X
// its bind world (the inverse of its inverse bind matrix), S the inverse bind shape and P the
// inverse of the parent's absolute transformation, as the default poses it. Placements are
// rigid; where the inverse bind matrix or the bind shape matrix is not (an armature scaled in
// Blender), the absolute transformation S ∘ X is the rigid part of the whole product
// inverse(IBM · BSM) instead of the product of the rigid parts, so that the joint sits at its
// true place among the raw mesh positions (the product of rigid parts would drop the scale
// from the joint's position). A joint the skin does not name keeps its rest placement relative
// to its parent; a root it does not name is S ∘ its rest placement, in the mesh's frame like
// the named ones.
unsigned char KEPMOColladaParser::ExtendedReading::ControllerReading::StoreBindSkeleton() {
  KEPMOSkeletonDescription& description = *parser.m_skeletonDescription;
  // The name of each joint (plus one, 0 for none): of two names of one joint the later one
  // gives its matrix, as in the default.
  Scratch<int> nameOf(allocator, jointCount);
  Scratch<KEPCDSTransformation> absolute(allocator, jointCount);
  Scratch<int> depth(allocator, jointCount);
  if (!nameOf || !absolute || !depth) return Fail(Failure::ExtSkinTables);
  for (int k = 0; k < nameCount; ++k) nameOf[static_cast<size_t>((*jointOfName)[static_cast<size_t>(k)])] = k + 1;

  // A bind shape matrix that is not rigid (a mesh parented to an armature scaled in Blender,
  // whose bind shape then carries the inverse of that scale; a mesh in other units than its
  // skeleton) cannot be carried by rigid placements: posed from the raw positions, the mesh
  // would come out at the wrong size and place. Such a matrix is applied to the entry's body
  // instead, which then holds the bind-shape positions, and the skeleton is bound in their
  // frame (the bind shape taken as the identity from here on). An entry without a body keeps
  // the rigid approximation below.
  if (!IsRigid(bindShape)) {
    const unsigned char applied = ApplyBindShapeToBody();
    if (applied == 0) return 0;
    if (applied == 2) bindShape = KEPMO4x4Matrix();
  }
  const bool rigidShape = IsRigid(bindShape);
  KEPCDSTransformation inverseBindShape;
  if (rigidShape) {
    KEPCDSTransformation shape;
    KEPCDS3Vector scale;
    bindShape.Split(shape, scale);
    shape.Inverse(inverseBindShape);
  } else {
    KEPMO4x4Matrix inverse;
    if (AffineInverse(bindShape, inverse)) {
      inverseBindShape = RigidPart(inverse);
    } else {
      KEPCDSTransformation shape;
      KEPCDS3Vector scale;
      bindShape.Split(shape, scale);
      shape.Inverse(inverseBindShape);
    }
  }

  KEPMOSkeleton* skeleton = parser.m_factory->CreateSkeleton(&description, nullptr);
  if (!skeleton) return Fail(Failure::ExtSkinBindSkeleton);
  for (int j = 0; j < jointCount; ++j) {
    KEPMOSkeletonJointDescription* jointDescription = description.GetJoint(j);
    KEPMOSkeletonJoint* joint = jointDescription ? skeleton->GetJoint(jointDescription) : nullptr;
    if (!joint) continue;
    MOSkeletonJoint* impl = joint->GetMOSkeletonJointImpl();
    // Parents come before their children in index order.
    const KEPMOSkeletonJointDescription* parentDescription = jointDescription->GetParent();
    const int parent = parentDescription ? parentDescription->GetIndex() : -1;
    const bool hasParent = parent >= 0 && parent < j && impl->GetParent();
    depth[static_cast<size_t>(j)] = hasParent ? depth[static_cast<size_t>(parent)] + 1 : 1;
    KEPCDSTransformation parentAbsolute;
    if (hasParent) {
      if (depth[static_cast<size_t>(j)] <= kComposedDepth)
        impl->GetParent()->GetAbsoluteTransformation(parentAbsolute);
      else
        parentAbsolute = absolute[static_cast<size_t>(parent)];
    }

    KEPCDSTransformation placement;
    const int name = nameOf[static_cast<size_t>(j)] - 1;
    if (name >= 0) {
      KEPMO4x4Matrix inverseBind;
      for (int i = 0; i < 16; ++i) inverseBind.m[i] = (*inverseBinds)[16 * static_cast<size_t>(name) + static_cast<size_t>(i)];
      KEPMO4x4Matrix bound;
      if (rigidShape && IsRigid(inverseBind)) {
        // The default's formula, number for number.
        KEPCDSTransformation rigidInverseBind;
        KEPCDS3Vector scale;
        inverseBind.Split(rigidInverseBind, scale);
        rigidInverseBind.Inverse(placement);
        placement = Product(inverseBindShape, placement);
      } else if (AffineInverse(KEPMO4x4Matrix::Product(inverseBind, bindShape), bound)) {
        placement = RigidPart(bound);
      } else {
        // A matrix without an inverse (a joint scaled to nothing) has no true place: the
        // product of the rigid parts, as the default gives it, is used.
        KEPCDSTransformation rigidInverseBind;
        KEPCDS3Vector scale;
        inverseBind.Split(rigidInverseBind, scale);
        rigidInverseBind.Inverse(placement);
        placement = Product(inverseBindShape, placement);
      }
      if (hasParent) {
        KEPCDSTransformation inverseParent;
        parentAbsolute.Inverse(inverseParent);
        placement = Product(inverseParent, placement);
      }
    } else {
      impl->GetPlacement(placement);
      if (!hasParent) placement = Product(inverseBindShape, placement);
    }
    impl->SetPlacement(placement);
    absolute[static_cast<size_t>(j)] = hasParent ? Product(parentAbsolute, placement) : placement;
  }
  container.SetSkeleton(entry, skeleton);
  parser.m_factory->Release(skeleton);
  return 1;
}

unsigned char KEPMOColladaParser::ExtendedReading::ReadSkin(const KEPIDOMNode_var& skin, const std::string& controllerId,
                                                            const KEPUnicodeString& entryId,
                                                            const std::vector<int>& skeletonRoots,
                                                            KEPMOColladaParserSkin& container) {
  ControllerReading reading(*this, skin, controllerId, entryId, skeletonRoots, container);
  if (!reading.ReadBindShape()) return 0;
  // Without a description no name resolves, and a skin that names joints is read as a mesh
  // alone; one that names none has nothing to bind to and is refused.
  const unsigned char joints = reading.ReadJoints();
  if (joints == 0) return 0;
  if (joints == 2) return 1;
  if (!parser.m_skeletonDescription) return Fail(Failure::ExtSkinNoSkeleton);
  return reading.ReadInverseBinds() && reading.ReadWeights() && reading.ReadInfluences() && reading.StoreLayer() &&
         reading.StoreBindSkeleton();
}
