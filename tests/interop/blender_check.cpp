// Blender 3.4 as a real client of our characters.
//
//   blender_check --blender BLENDER --script blender_side.py --work DIR
//                 [--tool KEPMO-COLLADA] [--textures] DOCUMENT...
//
// For each DOCUMENT: the subject is DOCUMENT itself, or with --tool what
// `kepmo-collada convert --extended --character DOCUMENT` writes of it (our writer's character).
// Our extended import reads the subject (the reference: skeleton, motion, skins), and Blender,
// headless (blender_side.py, its options explained there), imports it, reports the world
// position of every mesh vertex its evaluated depsgraph gives at the first, middle and last
// frame of our motion, and exports what it imported with its own COLLADA exporter. Then:
//
// Blender's import: at each of those frames, every vertex Blender evaluates lies within
//   1e-4 of the character's size of one of our triangle corners deformed by linear blend
//   skinning (tools/KEPMOToolPose: each corner moved by its joints' world placements times the
//   inverse of their bind-pose placements, weighted), and every one of our corners within that
//   distance of a Blender vertex. Blender has one vertex per COLLADA position where we have one
//   per corner, so the two are compared as point sets both ways. Blender's polygons number our
//   triangles, and its meshes are as many as our skins.
// Blender's export, read back by our extended import: the same character. Each joint is the
//   bone Blender made of it (Blender names a bone by the node's name attribute, or its id, and
//   exports it as "<armature object>_<bone>"), under the same parent; the same frame count and
//   rate (when there is more than one frame); at every frame every joint's world position within
//   1e-4 of the size; the same triangle count, and the corners deformed at the compared frames
//   as close to ours as above. The joints' world rotations are printed, not compared: a bone's
//   frame is Blender's own (Blender aims it along its Y axis, and its importer does not keep the
//   rotation of a leaf joint about itself: tests/data/skin_character.dae's Head, turned 90
//   degrees, comes out unturned), so a joint may come back turned about itself with the same
//   place and the same deformation; what a rotation moves is in the positions of the joints
//   below it and in the corners.
// With --textures, every texture name of our skins is the name of an image Blender made, and
//   the file name of an image of Blender's export (its init_from; our import reads a texture
//   name from the mesh's Velmora technique only, which Blender does not write, so the export is
//   looked at as a document here). Blender's importer makes an image only for a file
//   that exists, so a 1x1 PNG of each texture's name is put beside the subject first (only in
//   the work folder, for a subject convert wrote there).
//
// The character's size is the diagonal of the box around our deformed corners at the compared
// frames (1 when that is 0). Blender turns a Y_UP or X_UP document to Z up on its root objects;
// our positions are turned alike before they are compared with Blender's vertices (Y_UP:
// (x, y, z) -> (x, -z, y); X_UP: (x, y, z) -> (-z, y, x)). blender_side.py takes the turn back
// before the export (it says why), so Blender's document is compared with ours as it stands.
// Units are not applied on either side. Vertices a skin does not weight stay where they are
// read, in Blender and here.
//
// Blender runs with --factory-startup -noaudio under `timeout`, once per document. Exit status:
// 0 when every document agrees, 1 when one does not (or a step failed), 77 when Blender is not
// there or cannot start (the test is then skipped, as the other outside readers' are).
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "KEPMOColladaParser.h"
#include "KEPMOToolCapture.h"
#include "KEPMOToolPose.h"

namespace {

using kepmo_tool::JointWorlds;
using kepmo_tool::SkinCorners;

constexpr double kShare = 1e-4;           // of the character's size, for positions
constexpr int kExitSkip = 77;
constexpr int kBlenderSeconds = 60;       // each Blender run is killed after this

// A PNG of one white pixel.
const unsigned char kPixelPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00,
    0x0c, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xff, 0xff, 0x3f, 0x00, 0x05, 0xfe, 0x02, 0xfe, 0x0d,
    0xef, 0x46, 0xb8, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

struct P3 {
  double x, y, z;
};

double Distance(const P3& a, const P3& b) { return std::hypot(a.x - b.x, a.y - b.y, a.z - b.z); }

// Blender's world for a document of this up axis (0 X, 1 Y, 2 Z).
P3 Turn(int upAxis, const KEPCDS3Vector& v) {
  if (upAxis == 1) return {v[0], -v[2], v[1]};
  if (upAxis == 0) return {-v[2], v[1], v[0]};
  return {v[0], v[1], v[2]};
}

double RotationAngle(const KEPCDS3x3Matrix& a, const KEPCDS3x3Matrix& b) {
  double sum = 0.0;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) sum += (a(r, c) - b(r, c)) * (a(r, c) - b(r, c));
  return 2.0 * std::asin(std::min(1.0, std::sqrt(sum) / (2.0 * std::sqrt(2.0))));
}

std::string Number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g", v);
  return buf;
}

const char* UpName(int upAxis) { return upAxis == 0 ? "X" : upAxis == 1 ? "Y" : "Z"; }

std::string Number17(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// ---- Point sets ----------------------------------------------------------------------------

// Points in cubic cells of the search radius: the points within the radius of a query lie in
// the 27 cells around it, so matching n points against m takes time linear in n + m for points
// spread as meshes spread them.
class PointGrid {
 public:
  PointGrid(const std::vector<P3>& points, double radius) : m_points(points), m_cell(radius) {
    for (size_t i = 0; i < points.size(); ++i) m_cells[Key(points[i], 0, 0, 0)].push_back(i);
  }
  // The distance to the nearest point within the radius; infinity when there is none.
  double Nearest(const P3& p) const {
    double best = HUGE_VAL;
    for (int dx = -1; dx <= 1; ++dx)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dz = -1; dz <= 1; ++dz) {
          const auto found = m_cells.find(Key(p, dx, dy, dz));
          if (found == m_cells.end()) continue;
          for (size_t i : found->second) best = std::min(best, Distance(p, m_points[i]));
        }
    return best <= m_cell ? best : HUGE_VAL;
  }

 private:
  struct CellKey {
    long long x, y, z;
    bool operator==(const CellKey& o) const { return x == o.x && y == o.y && z == o.z; }
  };
  struct CellHash {
    size_t operator()(const CellKey& k) const {
      return std::hash<long long>()(k.x * 73856093LL ^ k.y * 19349663LL ^ k.z * 83492791LL);
    }
  };
  CellKey Key(const P3& p, int dx, int dy, int dz) const {
    return {static_cast<long long>(std::floor(p.x / m_cell)) + dx, static_cast<long long>(std::floor(p.y / m_cell)) + dy,
            static_cast<long long>(std::floor(p.z / m_cell)) + dz};
  }
  const std::vector<P3>& m_points;
  double m_cell;
  std::unordered_map<CellKey, std::vector<size_t>, CellHash> m_cells;
};

// How far the points of `from` are from those of `to`: the largest distance to the nearest
// point within the radius, and how many have none there.
struct Nearness {
  double worst = 0.0;
  size_t missing = 0;
  P3 example{0, 0, 0};  // a point without a partner
};

Nearness Near(const std::vector<P3>& from, const std::vector<P3>& to, double radius) {
  Nearness n;
  const PointGrid grid(to, radius);
  for (const P3& p : from) {
    const double d = grid.Nearest(p);
    if (std::isinf(d)) {
      if (n.missing++ == 0) n.example = p;
    } else {
      n.worst = std::max(n.worst, d);
    }
  }
  return n;
}

// ---- Our side ------------------------------------------------------------------------------

// One document through our extended import.
struct Character {
  KEPMemAllocator allocator;
  KEPMOFactory factory{allocator};
  KEPMOColladaParser* parser = nullptr;
  std::string errors;
  const KEPMOSkeletonDescription* description = nullptr;
  KEPMOBasicMotion* motion = nullptr;
  int frames = 0;
  double fps = 0;
  int upAxis = 2;
  std::vector<std::string> joints;
  std::vector<int> parents;
  std::vector<SkinCorners> skins;

  ~Character() {
    skins.clear();
    if (parser) KEPMOColladaParser::RemoveInstance(allocator, parser);
  }

  bool Load(const std::string& path) {
    parser = new (allocator) KEPMOColladaParser(factory, allocator);
    if (!parser) return false;
    parser->SetExtendedImport(1);
    FILE* err = std::tmpfile();
    parser->SetErrorOutputStream(err);
    long result;
    {
      kepmo_tool::StdoutCapture capture;
      result = parser->Parse(KEPUnicodeString(path.c_str()), KEPUnicodeString("doc"));
      capture.Stop();
    }
    parser->SetErrorOutputStream(nullptr);
    if (err) {
      errors.append(kepmo_tool::ReadBack(err));
      std::fclose(err);
    }
    if (result != 0) return false;
    motion = parser->GetMotionFromFileId("doc");
    description = motion && motion->GetSkeletonDescription() ? motion->GetSkeletonDescription()
                                                             : parser->GetSkeletonDescription();
    if (!description || !motion || motion->GetSkeletonDescription() != description) {
      errors += "no skeleton with a motion\n";
      return false;
    }
    frames = motion->GetNbFrames();
    fps = parser->GetFrameRate("doc");
    upAxis = description->GetUpAxis();
    for (int j = 0; j < description->GetNbJoints(); ++j) {
      const KEPMOSkeletonJointDescription* joint = description->GetJoint(j);
      const KEPUnicodeString* name = joint ? joint->GetName() : nullptr;
      joints.push_back(name ? name->Std() : "");
      parents.push_back(joint && joint->GetParent() ? joint->GetParent()->GetIndex() : -1);
    }
    skins = kepmo_tool::ReadSkinCorners(parser->GetSkinFromFileId("doc"), *description);
    return true;
  }

  int Triangles() const {
    int n = 0;
    for (const SkinCorners& s : skins) n += s.Triangles();
    return n;
  }

  // Every corner of every skin at `frame`, in Blender's world (`turned`) or the document's; a
  // corner whose vertex the skin does not place stays where it is read.
  std::vector<P3> Corners(int frame, bool turned) const {
    std::vector<P3> all;
    const JointWorlds posture = kepmo_tool::MotionJointWorlds(*description, *motion, frame);
    std::vector<KEPCDS3Vector> at;
    std::vector<unsigned char> placed;
    for (const SkinCorners& s : skins) {
      s.Place(posture, at, placed);
      for (size_t i = 0; i < at.size(); ++i)
        all.push_back(Turn(turned ? upAxis : 2, placed[i] ? at[i] : s.positions[static_cast<size_t>(s.corners[i])]));
    }
    return all;
  }

  std::set<std::string> Textures() const {
    std::set<std::string> t;
    for (const SkinCorners& s : skins)
      if (!s.texture.empty()) t.insert(s.texture);
    return t;
  }
};

// ---- Blender's side ------------------------------------------------------------------------

struct BlenderReport {
  bool imported = false, exported = false, complete = false;
  std::vector<std::string> armatures;
  std::map<std::string, std::string> boneParent;  // bone -> parent bone ("-" for none)
  int meshes = 0, triangles = 0;
  std::vector<std::string> images;  // names and file names
  std::map<int, std::vector<P3>> vertices;

  bool Read(const std::string& path) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    int frame = -1;
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::stringstream fields(line);
      for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
      if (f.empty()) continue;
      if (f[0] == "v" && f.size() == 4 && frame >= 0) {
        vertices[frame].push_back({std::strtod(f[1].c_str(), nullptr), std::strtod(f[2].c_str(), nullptr),
                                   std::strtod(f[3].c_str(), nullptr)});
      } else if (f[0] == "import" && f.size() == 2) {
        imported = f[1].find("FINISHED") != std::string::npos;
      } else if (f[0] == "armature" && f.size() == 2) {
        armatures.push_back(f[1]);
      } else if (f[0] == "bone" && f.size() == 4) {
        boneParent[f[2]] = f[3];
      } else if (f[0] == "mesh" && f.size() == 4) {
        ++meshes;
        triangles += std::atoi(f[2].c_str());
      } else if (f[0] == "image" && f.size() >= 2) {
        images.push_back(f[1]);
        if (f.size() == 3) {
          const size_t slash = f[2].find_last_of("/\\");
          images.push_back(slash == std::string::npos ? f[2] : f[2].substr(slash + 1));
        }
      } else if (f[0] == "frame" && f.size() == 2) {
        frame = std::atoi(f[1].c_str());
        vertices[frame];
      } else if (f[0] == "export" && f.size() == 2) {
        exported = f[1].find("FINISHED") != std::string::npos;
      } else if (f[0] == "end") {
        complete = true;
      }
    }
    return true;
  }
};

int RunStatus(const std::string& command) {
  const int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Whether Blender starts and runs Python at all.
bool BlenderStarts(const std::string& blender, const std::string& work, std::string& why) {
  const std::string log = work + "/blender-start.log";
  const std::string command = "timeout -k 5 " + std::to_string(kBlenderSeconds) + " " + Quote(blender) +
                              " -b --factory-startup -noaudio --python-expr " +
                              Quote("import bpy; print('KEPMO-BLENDER-READY', bpy.app.version_string)") + " >" +
                              Quote(log) + " 2>&1";
  const int status = RunStatus(command);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  if (status == 0 && text.str().find("KEPMO-BLENDER-READY") != std::string::npos) {
    const size_t at = text.str().find("KEPMO-BLENDER-READY");
    std::printf("Blender: %s\n", text.str().substr(at + 20, text.str().find('\n', at) - at - 20).c_str());
    return true;
  }
  why = "exit status " + std::to_string(status) + ": " + text.str().substr(0, 400);
  return false;
}

// The time of the earliest key of any animation of the document (0 when it has none): our
// import's frame k is at this time + k / frame rate.
double FirstKeyTime(const std::string& path) {
  pugi::xml_document doc;
  if (!doc.load_file(path.c_str())) return 0.0;
  std::map<std::string, pugi::xml_node> sources;
  for (const pugi::xpath_node& n : doc.select_nodes("//*[local-name()='source'][@id]"))
    sources[n.node().attribute("id").value()] = n.node();
  double first = HUGE_VAL;
  for (const pugi::xpath_node& n : doc.select_nodes("//*[local-name()='sampler']/*[local-name()='input'][@semantic='INPUT']")) {
    const std::string ref = n.node().attribute("source").value();
    const auto found = sources.find(ref.empty() ? ref : ref.substr(1));
    if (found == sources.end()) continue;
    std::stringstream values(found->second.child("float_array").text().get());
    for (double t; values >> t;) first = std::min(first, t);
  }
  return std::isfinite(first) ? first : 0.0;
}

// The file names (without folders) of the images of a document.
std::set<std::string> ImageFiles(const std::string& path) {
  std::set<std::string> files;
  pugi::xml_document doc;
  if (!doc.load_file(path.c_str())) return files;
  for (const pugi::xpath_node& n : doc.select_nodes("//*[local-name()='image']/*[local-name()='init_from']")) {
    const std::string file = n.node().text().get();
    const size_t slash = file.find_last_of("/\\");
    files.insert(slash == std::string::npos ? file : file.substr(slash + 1));
  }
  return files;
}

// The name attribute of each node by id, as Blender names its bones.
std::map<std::string, std::string> NodeNames(const std::string& path) {
  std::map<std::string, std::string> names;
  pugi::xml_document doc;
  if (!doc.load_file(path.c_str())) return names;
  for (const pugi::xpath_node& n : doc.select_nodes("//*[local-name()='node'][@id]")) {
    const pugi::xml_node node = n.node();
    const std::string name = node.attribute("name").value();
    names[node.attribute("id").value()] = name.empty() ? node.attribute("id").value() : name;
  }
  return names;
}

class Checker {
 public:
  Checker(std::string blender, std::string script, std::string work, std::string tool, bool textures)
      : m_blender(std::move(blender)), m_script(std::move(script)), m_work(std::move(work)), m_tool(std::move(tool)),
        m_textures(textures) {}

  // False when the document does not agree.
  bool Check(const std::string& document, int index) {
    m_ok = true;
    const std::string stem = m_work + "/doc" + std::to_string(index);
    std::string subject = document;
    if (!m_tool.empty()) {
      subject = stem + "-character.dae";
      const std::string command = Quote(m_tool) + " convert --extended --character " + Quote(document) + " " +
                                  Quote(subject) + " >" + Quote(stem + "-convert.log") + " 2>&1";
      if (RunStatus(command) != 0) return Fail("convert --extended --character failed (" + stem + "-convert.log)");
    }
    std::printf("%s%s\n", document.c_str(), m_tool.empty() ? "" : (" (written by convert --character: " + subject + ")").c_str());

    Character ours;
    if (!ours.Load(subject)) return Fail("our extended import failed:\n" + ours.errors);
    if (ours.skins.empty()) return Fail("our import has no skin to compare");
    if (ours.frames < 1) return Fail("our import has no frame to compare");
    std::set<int> frameSet = {0, ours.frames / 2, ours.frames - 1};
    const std::vector<int> frames(frameSet.begin(), frameSet.end());
    double size = 0.0;
    {
      P3 lo{HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
      for (int f : frames)
        for (const P3& p : ours.Corners(f, true)) {
          lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
          hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
        }
      size = Distance(lo, hi);
      if (!(size > 0.0) || !std::isfinite(size)) size = 1.0;
    }
    const double tolerance = kShare * size;
    if (m_textures && !m_tool.empty()) {
      for (const std::string& t : ours.Textures()) {
        if (t.find('/') != std::string::npos || t.find('\\') != std::string::npos || t == "..") continue;
        std::ofstream png(m_work + "/" + t, std::ios::binary);
        png.write(reinterpret_cast<const char*>(kPixelPng), sizeof kPixelPng);
      }
    }
    std::printf("  ours: %zu joints, %d frames at %g fps, %zu skins, %d triangles; size %s, tolerance %s\n",
                ours.joints.size(), ours.frames, ours.fps, ours.skins.size(), ours.Triangles(), Number(size).c_str(),
                Number(tolerance).c_str());

    // Blender.
    const std::string report = stem + "-blender.txt", exported = stem + "-blender.dae", log = stem + "-blender.log";
    const double fps = ours.fps > 0 ? ours.fps : 30.0;
    const double firstFrame = FirstKeyTime(subject) * fps;  // Blender's frame of our frame 0
    const long first = std::lround(firstFrame);
    std::remove(report.c_str());
    std::remove(exported.c_str());
    std::string command = "timeout -k 5 " + std::to_string(kBlenderSeconds) + " " + Quote(m_blender) +
                          " -b --factory-startup -noaudio --python " + Quote(m_script) + " -- " + Quote(subject) + " " +
                          Quote(report) + " " + Quote(exported) + " " + UpName(ours.upAxis) + " " + Number17(fps) + " " + std::to_string(first) + " " +
                          std::to_string(first + ours.frames - 1);
    for (int f : frames) command += " " + std::to_string(f) + "=" + Number17(firstFrame + f);
    command += " >" + Quote(log) + " 2>&1";
    const int status = RunStatus(command);
    BlenderReport blender;
    if (status != 0 || !blender.Read(report) || !blender.complete)
      return Fail("Blender did not finish (exit status " + std::to_string(status) + "; " + log + ")");
    if (!blender.imported) return Fail("Blender's import did not finish (" + log + ")");

    // Blender's import against ours.
    if (blender.armatures.size() != 1)
      Fail("Blender made " + std::to_string(blender.armatures.size()) + " armatures, not one");
    if (blender.meshes != static_cast<int>(ours.skins.size()))
      Fail("Blender made " + std::to_string(blender.meshes) + " meshes of our " + std::to_string(ours.skins.size()) + " skins");
    if (blender.triangles != ours.Triangles())
      Fail("Blender has " + std::to_string(blender.triangles) + " triangles, we have " + std::to_string(ours.Triangles()));
    for (int f : frames) {
      const std::vector<P3> corners = ours.Corners(f, true);
      const std::vector<P3>& vertices = blender.vertices[f];
      ComparePoints("Blender's import, frame " + std::to_string(f), "Blender vertices", vertices, "our corners",
                    corners, tolerance);
    }
    if (m_textures) {
      for (const std::string& t : ours.Textures())
        if (std::find(blender.images.begin(), blender.images.end(), t) == blender.images.end())
          Fail("Blender has no image named \"" + t + "\"");
    }

    // Blender's export against ours.
    if (!blender.exported) return Fail("Blender's export did not finish (" + log + ")");
    Character back;
    if (!back.Load(exported)) return Fail("our extended import of Blender's export failed:\n" + back.errors);
    CompareExport(subject, exported, ours, back, blender, frames, size, tolerance);
    std::printf("  %s\n", m_ok ? "agrees" : "DIFFERS");
    return m_ok;
  }

 private:
  bool Fail(const std::string& why) {
    std::printf("  FAILED: %s\n", why.c_str());
    m_ok = false;
    return false;
  }

  void ComparePoints(const std::string& what, const char* nameA, const std::vector<P3>& a, const char* nameB,
                     const std::vector<P3>& b, double tolerance) {
    if (a.empty() || b.empty()) {
      Fail(what + ": " + std::to_string(a.size()) + " " + nameA + ", " + std::to_string(b.size()) + " " + nameB);
      return;
    }
    const Nearness ab = Near(a, b, tolerance), ba = Near(b, a, tolerance);
    std::printf("  %s: %zu %s, farthest from %s %s; %zu %s, farthest from %s %s\n", what.c_str(), a.size(), nameA,
                nameB, Number(ab.worst).c_str(), b.size(), nameB, nameA, Number(ba.worst).c_str());
    if (ab.missing)
      Fail(what + ": " + std::to_string(ab.missing) + " " + nameA + " farther than " + Number(tolerance) +
           " from every one of " + nameB + ", one at (" + Number(ab.example.x) + ", " + Number(ab.example.y) + ", " +
           Number(ab.example.z) + ")");
    if (ba.missing)
      Fail(what + ": " + std::to_string(ba.missing) + " " + nameB + " farther than " + Number(tolerance) +
           " from every one of " + nameA + ", one at (" + Number(ba.example.x) + ", " + Number(ba.example.y) + ", " +
           Number(ba.example.z) + ")");
  }

  void CompareExport(const std::string& subject, const std::string& exported, const Character& ours, const Character& back,
                     const BlenderReport& blender, const std::vector<int>& frames, double size, double tolerance) {
    // Joints: ours -> Blender's bone -> the exported joint.
    const std::map<std::string, std::string> nodeNames = NodeNames(subject);
    const std::string armature = blender.armatures.empty() ? "" : blender.armatures[0];
    std::map<std::string, int> backIndex;
    for (size_t j = 0; j < back.joints.size(); ++j) backIndex[back.joints[j]] = static_cast<int>(j);
    std::vector<int> match(ours.joints.size(), -1);
    std::vector<unsigned char> matched(back.joints.size(), 0);
    for (size_t j = 0; j < ours.joints.size(); ++j) {
      const auto named = nodeNames.find(ours.joints[j]);
      const std::string bone = named == nodeNames.end() ? ours.joints[j] : named->second;
      if (!blender.boneParent.count(bone)) {
        Fail("Blender has no bone \"" + bone + "\" for our joint \"" + ours.joints[j] + "\"");
        continue;
      }
      // Blender's exporter writes a "." of a bone name as "_" in the node's id.
      std::string exportedName = armature + "_" + bone;
      std::replace(exportedName.begin(), exportedName.end(), '.', '_');
      const auto found = backIndex.find(exportedName);
      if (found == backIndex.end()) {
        Fail("Blender's export has no joint \"" + exportedName + "\" for our joint \"" + ours.joints[j] + "\"");
        continue;
      }
      match[j] = found->second;
      matched[static_cast<size_t>(found->second)] = 1;
    }
    for (size_t k = 0; k < back.joints.size(); ++k)
      if (!matched[k]) Fail("Blender's export has a joint \"" + back.joints[k] + "\" that we do not");
    for (size_t j = 0; j < ours.joints.size(); ++j) {
      if (match[j] < 0) continue;
      const int parent = ours.parents[j];
      const int expected = parent < 0 ? -1 : match[static_cast<size_t>(parent)];
      if (back.parents[static_cast<size_t>(match[j])] != expected)
        Fail("the parent of \"" + ours.joints[j] + "\" differs in Blender's export");
    }
    if (back.frames != ours.frames)
      Fail("Blender's export has " + std::to_string(back.frames) + " frames, we have " + std::to_string(ours.frames));
    // A single frame has no rate to keep: Blender then writes no animation.
    if (ours.frames > 1 && !(std::fabs(back.fps - ours.fps) <= 1e-3 * std::max(1.0, ours.fps)))
      Fail("Blender's export runs at " + Number(back.fps) + " fps, ours at " + Number(ours.fps));

    // The motion, frame by frame: every joint's world position (the rotations are told; see
    // the top).
    double position = 0.0, rotation = 0.0;
    int positionFrame = -1, rotationFrame = -1;
    std::string positionJoint, rotationJoint;
    for (int f = 0; f < std::min(ours.frames, back.frames); ++f) {
      const JointWorlds a = kepmo_tool::MotionJointWorlds(*ours.description, *ours.motion, f);
      const JointWorlds b = kepmo_tool::MotionJointWorlds(*back.description, *back.motion, f);
      for (size_t j = 0; j < ours.joints.size(); ++j) {
        if (match[j] < 0) continue;
        if (!a.Known(static_cast<int>(j)) || !b.Known(match[j])) {
          Fail("joint \"" + ours.joints[j] + "\" has no world placement at frame " + std::to_string(f));
          continue;
        }
        const KEPCDSTransformation& ta = a.transforms[j];
        const KEPCDSTransformation& tb = b.transforms[static_cast<size_t>(match[j])];
        const KEPCDS3Vector& vb = tb.GetVector();
        const double d = Distance(Turn(2, ta.GetVector()), {vb[0], vb[1], vb[2]});
        if (d > position || positionFrame < 0) position = d, positionFrame = f, positionJoint = ours.joints[j];
        const double r = RotationAngle(ta.GetMatrix(), tb.GetMatrix());
        if (r > rotation || rotationFrame < 0) rotation = r, rotationFrame = f, rotationJoint = ours.joints[j];
      }
    }
    std::printf("  Blender's export: %zu joints, %d frames at %g fps; largest joint position difference %s (%s, frame %d),"
                " rotation %s rad (%s, frame %d; told, not compared)\n",
                back.joints.size(), back.frames, back.fps, Number(position).c_str(), positionJoint.c_str(), positionFrame,
                Number(rotation).c_str(), rotationJoint.c_str(), rotationFrame);
    if (!(position <= kShare * size))
      Fail("a joint of Blender's export is " + Number(position) + " from ours (" + positionJoint + ", frame " +
           std::to_string(positionFrame) + ")");

    // The skins.
    if (back.skins.size() != ours.skins.size())
      Fail("Blender's export has " + std::to_string(back.skins.size()) + " skins, we have " +
           std::to_string(ours.skins.size()));
    if (back.Triangles() != ours.Triangles())
      Fail("Blender's export has " + std::to_string(back.Triangles()) + " triangles, we have " +
           std::to_string(ours.Triangles()));
    for (int f : frames)
      if (f < back.frames)
        ComparePoints("Blender's export, frame " + std::to_string(f), "exported corners", back.Corners(f, false),
                      "our corners", ours.Corners(f, false), tolerance);
    if (m_textures) {
      const std::set<std::string> images = ImageFiles(exported);
      for (const std::string& name : ours.Textures())
        if (!images.count(name)) Fail("Blender's export has no image of the file \"" + name + "\"");
      std::printf("  Blender's export: images");
      for (const std::string& name : images) std::printf(" \"%s\"", name.c_str());
      std::printf("\n");
    }
  }

  std::string m_blender, m_script, m_work, m_tool;
  bool m_textures;
  bool m_ok = true;
};

int Usage() {
  std::fprintf(stderr,
               "usage: blender_check --blender BLENDER --script blender_side.py --work DIR [--tool KEPMO-COLLADA] "
               "[--textures] DOCUMENT...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string blender, script, work, tool;
  bool textures = false;
  std::vector<std::string> documents;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    if (a == "--blender") {
      if (!value(blender)) return Usage();
    } else if (a == "--script") {
      if (!value(script)) return Usage();
    } else if (a == "--work") {
      if (!value(work)) return Usage();
    } else if (a == "--tool") {
      if (!value(tool)) return Usage();
    } else if (a == "--textures") {
      textures = true;
    } else if (a.rfind("--", 0) == 0) {
      return Usage();
    } else {
      documents.push_back(a);
    }
  }
  if (script.empty() || work.empty() || documents.empty()) return Usage();
  if (blender.empty()) {
    std::printf("Blender is not installed: skipped (scripts/setup installs Debian's blender)\n");
    return kExitSkip;
  }
  if (RunStatus("mkdir -p " + Quote(work)) != 0) {
    std::printf("cannot make %s\n", work.c_str());
    return 1;
  }
  std::string why;
  if (!BlenderStarts(blender, work, why)) {
    std::printf("Blender cannot start: skipped (%s)\n", why.c_str());
    return kExitSkip;
  }
  Checker checker(blender, script, work, tool, textures);
  int failed = 0;
  for (size_t i = 0; i < documents.size(); ++i) failed += checker.Check(documents[i], static_cast<int>(i)) ? 0 : 1;
  std::printf("%zu documents, %d agree with Blender, %d do not\n", documents.size(),
              static_cast<int>(documents.size()) - failed, failed);
  return failed ? 1 : 0;
}
