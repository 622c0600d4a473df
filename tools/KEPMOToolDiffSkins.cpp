// kepmo-collada diff: the skins of two documents compared (see KEPMOToolDiffSkins.h).
#include "KEPMOToolDiffSkins.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace kepmo_tool {

namespace {

// Rows of the list of largest corner differences in the summary.
constexpr size_t kListedSkins = 10;

// Stands for a corner that has no comparable distance. It exceeds every finite distance, so such a
// corner wins each search for the largest difference and sorts to the top of the summary.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Looks at the first mesh of each skin only and counts the skins where MeshOfBody finds one. A
// null container counts as 0, because the loop condition tests the pointer before it asks for the
// number of skins.
int CountMeshes(KEPMOColladaParserSkin* skins) {
  int n = 0;
  for (int s = 0; skins && s < skins->GetNbSkins(); ++s) n += MeshOfBody(skins->GetMesh(s, 0)) ? 1 : 0;
  return n;
}

// The posture a document's corners take at `frame` (-1: the rest posture).
JointWorlds Posture(const SkinSide& side, int frame) {
  // A side without a motion takes the rest posture whatever the frame. The description is
  // dereferenced in both branches, so it must not be null; RunDiff gets this far only when both
  // documents are Comparable().
  return frame < 0 || !side.motion ? RestJointWorlds(*side.description)
                                   : MotionJointWorlds(*side.description, *side.motion, frame);
}

// Compares every corner of one matched pair in one posture of each document.
void CompareCorners(const SkinCorners& a, const SkinCorners& b, const JointWorlds& postureA,
                    const JointWorlds& postureB, int frame, SkinDifference& d, std::vector<KEPCDS3Vector>& atA,
                    std::vector<KEPCDS3Vector>& atB, std::vector<unsigned char>& placedA,
                    std::vector<unsigned char>& placedB) {
  // The four vectors belong to the caller and are only working space, overwritten for each pair
  // and posture. What lasts from one call to the next is d, which gathers the largest difference
  // over all the frames.
  a.Place(postureA, atA, placedA);
  b.Place(postureB, atB, placedB);
  for (size_t i = 0; i < atA.size() && i < atB.size(); ++i) {
    // Stays 0 when neither document can place the corner: they agree on it, so it doesn't count as
    // a difference.
    double distance = 0.0;
    if (placedA[i] && placedB[i]) {
      // A plain root of the squares: std::hypot's guard against overflow costs more than the
      // rest of the comparison, and the coordinates are far from overflowing.
      const double dx = atA[i][0] - atB[i][0], dy = atA[i][1] - atB[i][1], dz = atA[i][2] - atB[i][2];
      distance = std::sqrt(dx * dx + dy * dy + dz * dz);
      // A NaN would fail the > test below and the corner would go unnoticed; as infinity it is
      // reported.
      if (!std::isfinite(distance)) distance = kInfinity;
    } else if (placedA[i] != placedB[i]) {
      // Placed in one document only: there is no distance to measure, yet the corner must not pass
      // as equal.
      distance = kInfinity;
    }
    // The first place of the largest difference: a later one must be larger to replace it.
    if (d.triangle < 0 || distance > d.difference) {
      // The test on triangle lets the first corner in even at distance 0. Afterwards triangle >= 0
      // means that at least one corner was measured, which the searches and the output below rely
      // on.
      d.difference = distance;
      d.frame = frame;
      // Corners lie three to a triangle: i = 7 is corner 1 of triangle 2, both counted from 0.
      d.triangle = static_cast<int>(i / 3);
      d.corner = static_cast<int>(i % 3);
    }
  }
}

const char* Plural(long long n) { return n == 1 ? "" : "s"; }

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string DistanceText(double v) {
  if (!std::isfinite(v)) return "no place in one document";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.3g", v);
  return buf;
}

}  // namespace

// Also true when the comparison was left out, since all the lists are then empty. Check Compared()
// before reading the result as a finding about the skins.
bool SkinComparison::Same() const {
  if (!onlyInA.empty() || !onlyInB.empty()) return false;
  for (const SkinDifference& d : skins)
    if (!d.Same()) return false;
  return true;
}

// Works in three steps: pairs the entries by id, measures the paired corners posture by posture,
// then picks the skin with the largest difference. Both descriptions must be non-null once both
// sides have meshes.
SkinComparison CompareSkins(const SkinSide& a, const SkinSide& b, int frames, bool leaveOut) {
  SkinComparison c;
  c.inA = CountMeshes(a.skins);
  c.inB = CountMeshes(b.skins);
  // Leaving the skins out takes precedence over the counts, which are filled in all the same and
  // still appear in the JSON.
  if (leaveOut) c.status = SkinComparison::Status::kLeftOut;
  else if (c.inA == 0 && c.inB == 0) c.status = SkinComparison::Status::kNone;
  else if (c.inA == 0) c.status = SkinComparison::Status::kNoneInA;
  else if (c.inB == 0) c.status = SkinComparison::Status::kNoneInB;
  else c.status = SkinComparison::Status::kCompared;
  if (!c.Compared()) return c;

  const std::vector<SkinCorners> entriesA = ReadSkinCorners(a.skins, *a.description);
  const std::vector<SkinCorners> entriesB = ReadSkinCorners(b.skins, *b.description);
  // emplace keeps the first entry of an id that repeats in B. With two entries "x" in B and one in
  // A, the first is matched and the second ends up in onlyInB.
  std::map<std::string, size_t> ofId;
  for (size_t k = 0; k < entriesB.size(); ++k) ofId.emplace(entriesB[k].id, k);
  std::vector<unsigned char> matchedB(entriesB.size(), 0);
  // Runs parallel to c.skins: both grow by one entry per match, so pairs[i] holds the entries that
  // c.skins[i] was made from. Reordering one without the other would compare the wrong meshes.
  std::vector<std::pair<size_t, size_t>> pairs;
  for (size_t j = 0; j < entriesA.size(); ++j) {
    const auto found = ofId.find(entriesA[j].id);
    if (found == ofId.end()) {
      c.onlyInA.push_back(entriesA[j].id);
      continue;
    }
    matchedB[found->second] = 1;
    pairs.emplace_back(j, found->second);
    const SkinCorners& ea = entriesA[j];
    const SkinCorners& eb = entriesB[found->second];
    SkinDifference d;
    d.id = ea.id;
    d.indexA = static_cast<int>(j);
    d.indexB = static_cast<int>(found->second);
    d.trianglesA = ea.Triangles();
    d.trianglesB = eb.Triangles();
    d.textureA = ea.texture;
    d.textureB = eb.texture;
    d.skinnedA = ea.deformer != nullptr;
    d.skinnedB = eb.deformer != nullptr;
    // Corners are paired by their position in the list, which means something only when both
    // meshes have the same number of triangles.
    d.cornersCompared = d.trianglesA == d.trianglesB;
    c.skins.push_back(d);
  }
  for (size_t k = 0; k < entriesB.size(); ++k)
    if (!matchedB[k]) c.onlyInB.push_back(entriesB[k].id);

  // Frame by frame, so that each posture is composed once for all the skins.
  c.framesCompared = frames;
  std::vector<KEPCDS3Vector> atA, atB;
  std::vector<unsigned char> placedA, placedB;
  // Without common frames there is still one pass, in the rest posture: frames = 0 gives the
  // single frame -1, frames = 3 gives 0, 1 and 2.
  const int postures = std::max(frames, 1);
  for (int f = 0; f < postures; ++f) {
    const int frame = frames > 0 ? f : -1;
    const JointWorlds postureA = Posture(a, frame), postureB = Posture(b, frame);
    for (size_t i = 0; i < c.skins.size(); ++i) {
      SkinDifference& d = c.skins[i];
      if (!d.cornersCompared) continue;
      const SkinCorners& ea = entriesA[pairs[i].first];
      const SkinCorners& eb = entriesB[pairs[i].second];
      // A mesh that neither document skins stays as read: once is enough.
      if (!ea.deformer && !eb.deformer && f > 0) continue;
      // For a pair that neither document skins, -1 is recorded instead of the frame, as its
      // distances don't depend on one. If just one side is skinned, the pair is measured in every
      // frame.
      CompareCorners(ea, eb, postureA, postureB, ea.deformer || eb.deformer ? frame : -1, d, atA, atB, placedA,
                     placedB);
    }
  }
  // Skins without a measured corner stay out. On a tie the earlier skin in A's order is kept.
  for (size_t i = 0; i < c.skins.size(); ++i) {
    const SkinDifference& d = c.skins[i];
    if (d.cornersCompared && d.triangle >= 0 && (c.largest < 0 || d.difference > c.Largest()))
      c.largest = static_cast<int>(i);
  }
  return c;
}

void PrintSkinSummary(const SkinComparison& c) {
  switch (c.status) {
    case SkinComparison::Status::kNone:
      return;
    case SkinComparison::Status::kLeftOut:
      std::printf("skins: not compared (--no-skins)\n");
      return;
    case SkinComparison::Status::kNoneInA:
    case SkinComparison::Status::kNoneInB: {
      // The status names the side that lacks skins, so the other one is printed with its count.
      const bool inA = c.status == SkinComparison::Status::kNoneInB;
      const int n = inA ? c.inA : c.inB;
      std::printf("skins: not compared, only %s has skins (%d)\n", inA ? "A" : "B", n);
      return;
    }
    case SkinComparison::Status::kCompared:
      break;
  }
  if (c.Same()) {
    long long triangles = 0;
    for (const SkinDifference& d : c.skins) triangles += d.trianglesA;
    std::printf("skins: the same %zu skin%s (matched by id), %lld triangle%s, textures and skinning\n", c.skins.size(),
                Plural(static_cast<long long>(c.skins.size())), triangles, Plural(triangles));
  } else {
    std::printf("skins: differ (%d in A, %d in B; %zu matched by id)\n", c.inA, c.inB, c.skins.size());
    for (const std::string& id : c.onlyInA) std::printf("  only in A: %s\n", Quoted(id).c_str());
    for (const std::string& id : c.onlyInB) std::printf("  only in B: %s\n", Quoted(id).c_str());
    for (const SkinDifference& d : c.skins) {
      const std::string id = Quoted(d.id);
      if (d.trianglesA != d.trianglesB)
        std::printf("  %s: %d triangle%s in A, %d in B (corners not compared)\n", id.c_str(), d.trianglesA,
                    Plural(d.trianglesA), d.trianglesB);
      if (d.textureA != d.textureB)
        std::printf("  %s: texture %s in A, %s in B\n", id.c_str(),
                    d.textureA.empty() ? "none" : Quoted(d.textureA).c_str(),
                    d.textureB.empty() ? "none" : Quoted(d.textureB).c_str());
      if (d.skinnedA != d.skinnedB)
        std::printf("  %s: skinned in %s only (the other mesh is compared as read)\n", id.c_str(), d.skinnedA ? "A" : "B");
    }
  }
  // Pairs with no difference are dropped, so identical meshes lead to "none". Pairs with unequal
  // triangle counts are missing here too; they were reported above.
  std::vector<const SkinDifference*> rows;
  for (const SkinDifference& d : c.skins)
    if (d.cornersCompared && d.triangle >= 0 && d.difference != 0.0) rows.push_back(&d);
  // Stable, so that equal differences, such as several infinite ones, keep A's order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const SkinDifference* x, const SkinDifference* y) { return x->difference > y->difference; });
  const char* heading = c.framesCompared > 0
                            ? "largest corner differences (distance, document units; deformed where skinned)"
                            : "largest corner differences in the rest posture (distance, document units)";
  if (rows.empty()) {
    std::printf("%s: none\n", heading);
    return;
  }
  std::printf("%s:\n", heading);
  size_t width = 0;
  for (size_t i = 0; i < rows.size() && i < kListedSkins; ++i) width = std::max(width, rows[i]->id.size());
  for (size_t i = 0; i < rows.size() && i < kListedSkins; ++i) {
    const SkinDifference& d = *rows[i];
    // A frame of -1 has two meanings, told apart by the skinning: the rest posture when either
    // mesh is skinned, otherwise a mesh compared as read.
    const std::string where = d.frame >= 0 ? "frame " + std::to_string(d.frame) : d.skinnedA || d.skinnedB ? "rest" : "as read";
    std::printf("  %-*s  %-12s %s (triangle %d, corner %d)\n", static_cast<int>(width), d.id.c_str(), where.c_str(),
                DistanceText(d.difference).c_str(), d.triangle, d.corner);
  }
  if (rows.size() > kListedSkins) std::printf("  ... and %zu more skins\n", rows.size() - kListedSkins);
}

// Returns a fragment for the caller's list of reasons, for example "skins, deformed corners", or
// an empty string when the skins give no reason.
std::string SkinReasons(const SkinComparison& c, double tolerance) {
  if (!c.Compared()) return "";
  std::string why;
  if (!c.Same()) why = "skins";
  if (!(c.Largest() <= tolerance)) why += std::string(why.empty() ? "" : ", ") + "deformed corners";
  return why;
}

void JsonSkins(JsonWriter& w, const SkinComparison& c) {
  // Indexed by the numeric value of the status, so the order must follow the enumeration; a new
  // status needs its text at the matching place.
  static const char* const kStatus[] = {"compared", "left_out", "none_in_a", "none_in_b", "none"};
  w.BeginObject();
  w.Key("status");
  w.String(kStatus[static_cast<int>(c.status)]);
  w.Key("in_a");
  w.Integer(c.inA);
  w.Key("in_b");
  w.Integer(c.inB);
  // Without a comparison, "same" and "frames_compared" are null, so that a reader can't take empty
  // lists for equal skins.
  const bool compared = c.Compared();
  w.Key("same");
  compared ? w.Bool(c.Same()) : w.Null();
  w.Key("only_in_a");
  w.BeginArray(true);
  for (const std::string& id : c.onlyInA) w.String(id);
  w.EndArray();
  w.Key("only_in_b");
  w.BeginArray(true);
  for (const std::string& id : c.onlyInB) w.String(id);
  w.EndArray();
  w.Key("frames_compared");
  compared ? w.Integer(c.framesCompared) : w.Null();
  w.Key("largest");
  w.BeginObject(true);
  // Null when no corner was measured; the keys below are written even then, with null values.
  const SkinDifference* top = c.largest < 0 ? nullptr : &c.skins[static_cast<size_t>(c.largest)];
  w.Key("difference");
  top ? w.Number(top->difference) : w.Null();
  w.Key("skin");
  top ? w.String(top->id) : w.Null();
  w.Key("frame");
  top && top->frame >= 0 ? w.Integer(top->frame) : w.Null();
  w.EndObject();
  w.Key("skins");
  w.BeginArray();
  for (const SkinDifference& d : c.skins) {
    w.BeginObject(true);
    w.Key("id");
    w.String(d.id);
    w.Key("index_a");
    w.Integer(d.indexA);
    w.Key("index_b");
    w.Integer(d.indexB);
    w.Key("triangles_a");
    w.Integer(d.trianglesA);
    w.Key("triangles_b");
    w.Integer(d.trianglesB);
    w.Key("texture_a");
    w.String(d.textureA);
    w.Key("texture_b");
    w.String(d.textureB);
    w.Key("skinned_a");
    w.Bool(d.skinnedA);
    w.Key("skinned_b");
    w.Bool(d.skinnedB);
    w.Key("same");
    w.Bool(d.Same());
    // Keeps "not measured" apart from "no difference": null for unequal triangle counts or a mesh
    // without corners, 0 for corners that coincide. A measured skin can still have a null frame,
    // when it was compared at rest or as read.
    const bool measured = d.cornersCompared && d.triangle >= 0;
    w.Key("difference");
    measured ? w.Number(d.difference) : w.Null();
    w.Key("frame");
    measured && d.frame >= 0 ? w.Integer(d.frame) : w.Null();
    w.Key("triangle");
    measured ? w.Integer(d.triangle) : w.Null();
    w.Key("corner");
    measured ? w.Integer(d.corner) : w.Null();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace kepmo_tool
