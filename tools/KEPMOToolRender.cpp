// render: draws the skeleton of a document at a frame, or a strip of frames side by side, as an
// SVG picture, with the skin container's meshes in wireframe on request (as read, or deformed
// by the motion); or plays the motion in one picture with SVG animation (SMIL: no script and
// nothing fetched, so any browser shows it as it stands).
//
// Views. The document's up axis fixes three axes, as COLLADA's asset defines them: right, up
// and "in" (towards the viewer of the front view):
//   X_UP: right -Y, up +X, in +Z     Y_UP: right +X, up +Y, in +Z     Z_UP: right +X, up +Z, in -Y
// front: page right = right, page up = up (looking against "in");
// side:  page right = in,    page up = up (looking along right: from the figure's right side,
//        so a figure that faces the front viewer faces right on the page);
// top:   page right = right, page up = -in (looking down against up).
// Each view is a rotation of the document's frame, so the page axes and the axis towards the
// viewer stay right-handed, and a figure looks the same in a view whichever up axis it was
// authored with. The axis towards the viewer gives the depth: nearer bones are drawn later,
// darker and wider.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <utility>

#include "KEPFileSystem.h"
#include "KEPMOTool.h"
#include "KEPMOToolPose.h"

namespace kepmo_tool {

namespace {

// A strip shows at most this many panels; longer ranges are sampled evenly.
constexpr int kMaxPanels = 32;
// An animation draws at most this many frames; longer motions are sampled evenly, each drawn
// frame shown until the next one is due, so the motion keeps its length.
constexpr int kMaxAnimationFrames = 300;
// The frame rate of an animation when the document gives none (as convert's default).
constexpr double kDefaultFramesPerSecond = 30.0;

struct Point {
  double x = 0.0, y = 0.0, depth = 0.0;  // page right, page up, towards the viewer
  bool valid = false;
};

// One document axis with a sign.
struct SignedAxis {
  int axis;
  double sign;
};

struct Projection {
  SignedAxis right, up, toward;
  const char* viewName;
};

const char* AxisText(SignedAxis a) {
  static const char* const kNames[2][3] = {{"-X", "-Y", "-Z"}, {"+X", "+Y", "+Z"}};
  return kNames[a.sign > 0 ? 1 : 0][a.axis];
}

SignedAxis Negate(SignedAxis a) { return {a.axis, -a.sign}; }

Projection MakeProjection(int upAxis, RenderView view) {
  SignedAxis right, up, in;
  switch (upAxis) {
    case 0: right = {1, -1.0}; up = {0, 1.0}; in = {2, 1.0}; break;
    case 1: right = {0, 1.0}; up = {1, 1.0}; in = {2, 1.0}; break;
    default: right = {0, 1.0}; up = {2, 1.0}; in = {1, -1.0}; break;
  }
  switch (view) {
    case RenderView::kSide: return {in, up, Negate(right), "side"};
    case RenderView::kTop: return {right, Negate(in), up, "top"};
    default: return {right, up, in, "front"};
  }
}

Point Project(const Projection& p, const double v[3]) {
  Point out;
  out.x = p.right.sign * v[p.right.axis];
  out.y = p.up.sign * v[p.up.axis];
  out.depth = p.toward.sign * v[p.toward.axis];
  out.valid = std::isfinite(out.x) && std::isfinite(out.y) && std::isfinite(out.depth);
  return out;
}

// ---- Text ---------------------------------------------------------------------------------

// Length of the well-formed UTF-8 sequence at s[i] that XML can hold, or 0.
size_t XmlCharLength(const std::string& s, size_t i) {
  const size_t length = Utf8SequenceLength(s, i);
  // U+FFFE and U+FFFF are not XML characters.
  if (length == 3 && static_cast<unsigned char>(s[i]) == 0xEF && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
      static_cast<unsigned char>(s[i + 2]) >= 0xBE)
    return 0;
  return length;
}

// Text for element content and attribute values: markup characters escaped, and anything XML
// cannot hold (control characters, bytes that are not UTF-8) replaced by U+FFFD, so that a file
// name or joint name never makes the picture unreadable.
std::string XmlText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      if (c == '&') out += "&amp;";
      else if (c == '<') out += "&lt;";
      else if (c == '>') out += "&gt;";
      else if (c == '"') out += "&quot;";
      else if (u < 0x20 && c != '\t') out += "\xEF\xBF\xBD";
      else out += c;
      ++i;
      continue;
    }
    const size_t n = XmlCharLength(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos || slash + 1 == path.size() ? path : path.substr(slash + 1);
}

// Appends printf-style text.
void Add(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Add(std::string& out, const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buf) {
    out.append(buf, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(&big[0], big.size(), format, args);
  va_end(args);
  big.resize(static_cast<size_t>(n));
  out += big;
}

// A page coordinate, two decimals, never "-0.00".
std::string Coord(double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  if (std::strcmp(buf, "-0.00") == 0) return "0.00";
  return buf;
}

// ---- What is drawn ------------------------------------------------------------------------

struct MeshLines {
  std::vector<Point> vertices;
  std::vector<int> triangles;  // 0-based vertex indices, 3 per triangle, all valid
};

struct Pose {
  int frame = 0;
  std::vector<Point> joints;       // by joint index
  std::vector<MeshLines> meshes;   // deformed to this pose (with --deform only)
};

struct Bounds {
  double minX = std::numeric_limits<double>::infinity(), maxX = -std::numeric_limits<double>::infinity();
  double minY = std::numeric_limits<double>::infinity(), maxY = -std::numeric_limits<double>::infinity();
  double minD = std::numeric_limits<double>::infinity(), maxD = -std::numeric_limits<double>::infinity();
  bool Empty() const { return !(minX <= maxX); }
  void Add(const Point& p) {
    if (!p.valid) return;
    minX = std::min(minX, p.x), maxX = std::max(maxX, p.x);
    minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
    minD = std::min(minD, p.depth), maxD = std::max(maxD, p.depth);
  }
};

Point Project(const Projection& p, const KEPCDS3Vector& v) {
  const double xyz[3] = {v[0], v[1], v[2]};
  return Project(p, xyz);
}

// The joints' dots of one posture: a joint without a finite world transformation is left
// invalid.
std::vector<Point> ProjectJoints(const JointWorlds& worlds, const Projection& projection) {
  std::vector<Point> points(worlds.transforms.size());
  for (size_t j = 0; j < points.size(); ++j)
    if (worlds.known[j]) points[j] = Project(projection, worlds.transforms[j].GetVector());
  return points;
}

// One entry of the skin container that has a mesh, in document coordinates as read (the bind
// shape), with what it takes to deform it when it has a skin.
struct SkinMesh {
  std::vector<KEPCDS3Vector> positions;  // vertex v at v - 1
  std::vector<int> triangles;            // 0-based, 3 per triangle, vertices of the mesh
  std::unique_ptr<SkinDeformer> deformer;  // null without a skin layer or bind-pose skeleton
};

std::vector<SkinMesh> ReadSkinMeshes(KEPMOColladaParserSkin* skin, const KEPMOSkeletonDescription& description) {
  std::vector<SkinMesh> meshes;
  if (!skin) return meshes;
  for (int s = 0; s < skin->GetNbSkins(); ++s) {
    KEPIPolyMesh* mesh = MeshOfBody(skin->GetMesh(s, 0));
    if (!mesh) continue;
    SkinMesh entry;
    ReadMeshCorners(*mesh, entry.positions, entry.triangles);
    entry.deformer = EntryDeformer(*skin, s, description, mesh->GetNbVertices());
    meshes.push_back(std::move(entry));
  }
  return meshes;
}

// The wireframe of a mesh whose vertex i is at positions[i] (where placed[i], when given).
// Triangles with a vertex that is not placed or not finite are left out.
MeshLines ProjectMesh(const std::vector<KEPCDS3Vector>& positions, const std::vector<unsigned char>* placed,
                      const std::vector<int>& triangles, const Projection& projection) {
  MeshLines lines;
  lines.vertices.reserve(positions.size());
  for (size_t v = 0; v < positions.size(); ++v) {
    lines.vertices.push_back(Project(projection, positions[v]));
    if (placed && !(*placed)[v]) lines.vertices.back().valid = false;
  }
  lines.triangles.reserve(triangles.size());
  for (size_t t = 0; t + 2 < triangles.size(); t += 3) {
    bool ok = true;
    for (size_t k = 0; k < 3; ++k) ok = ok && lines.vertices[static_cast<size_t>(triangles[t + k])].valid;
    if (!ok) continue;
    for (size_t k = 0; k < 3; ++k) lines.triangles.push_back(triangles[t + k]);
  }
  return lines;
}

// The meshes as read: in their bind pose.
std::vector<MeshLines> BindPoseMeshes(const std::vector<SkinMesh>& meshes, const Projection& projection) {
  std::vector<MeshLines> lines;
  for (const SkinMesh& m : meshes) lines.push_back(ProjectMesh(m.positions, nullptr, m.triangles, projection));
  return lines;
}

// The meshes in one posture: each skinned one deformed by linear blend skinning, any other as
// read (nothing binds it to the joints).
std::vector<MeshLines> DeformedMeshes(const std::vector<SkinMesh>& meshes, const JointWorlds& posture,
                                      const Projection& projection) {
  std::vector<MeshLines> lines;
  std::vector<KEPCDS3Vector> deformed;
  std::vector<unsigned char> placed;
  for (const SkinMesh& m : meshes) {
    if (!m.deformer) {
      lines.push_back(ProjectMesh(m.positions, nullptr, m.triangles, projection));
      continue;
    }
    m.deformer->Deform(posture, m.positions, deformed, placed);
    lines.push_back(ProjectMesh(deformed, &placed, m.triangles, projection));
  }
  return lines;
}

// `limit` frames of first..last evenly spaced (both ends kept), or all of them when they are
// no more.
std::vector<int> EvenlySpacedFrames(int first, int last, int limit) {
  std::vector<int> frames;
  const long long count = static_cast<long long>(last) - first + 1;
  if (count <= limit) {
    for (int f = first; f <= last; ++f) frames.push_back(f);
    return frames;
  }
  for (int i = 0; i < limit; ++i) frames.push_back(static_cast<int>(first + (count - 1) * i / (limit - 1)));
  return frames;
}

// Page placement: document point -> panel coordinates (SVG y grows downward, hence the flip).
struct Fit {
  double scale = 1.0;
  double centerX = 0.0, centerY = 0.0;  // document
  double originX = 0.0, originY = 0.0;  // panel point of the center
  double X(const Point& p) const { return originX + (p.x - centerX) * scale; }
  double Y(const Point& p) const { return originY - (p.y - centerY) * scale; }
};

// Midpoint and half extent, computed so that neither overflows for the widest finite ranges.
void Span(double lo, double hi, double& center, double& half) {
  center = lo / 2 + hi / 2;
  half = hi / 2 - lo / 2;
}

struct Layout {
  double drawWidth, drawHeight;  // figure area of one panel
  double panelWidth, panelHeight;
  Fit fit;
};

constexpr double kMargin = 24.0;      // around the figure in a panel
constexpr double kLabelBand = 22.0;   // panel label above the figure

// `namePad`: room on the right for joint names, which the figure's bounds do not include.
Layout MakeLayout(const Bounds& b, size_t panels, double namePad) {
  Layout l;
  l.drawHeight = panels == 1 ? 520.0 : panels <= 8 ? 320.0 : 240.0;
  double cx = 0, hx = 0, cy = 0, hy = 0;
  if (!b.Empty()) {
    Span(b.minX, b.maxX, cx, hx);
    Span(b.minY, b.maxY, cy, hy);
  }
  // The panel takes the figure's proportions, within limits, so tall figures stand in narrow
  // panels and a strip stays readable.
  double aspect = 0.6;
  if (hy > 0) aspect = hx / hy;
  else if (hx > 0) aspect = 10.0;
  l.drawWidth = l.drawHeight * std::min(1.6, std::max(0.3, aspect));
  // A figure with no extent at all (one joint, or every joint at one point) is drawn at one
  // page unit per document unit instead of dividing by zero.
  double scale = 1.0;
  if (hx > 0 && hy > 0) scale = std::min(l.drawWidth / (2 * hx), l.drawHeight / (2 * hy));
  else if (hx > 0) scale = l.drawWidth / (2 * hx);
  else if (hy > 0) scale = l.drawHeight / (2 * hy);
  if (!std::isfinite(scale) || scale <= 0) scale = 1.0;
  l.panelWidth = l.drawWidth + 2 * kMargin + namePad;
  l.panelHeight = kLabelBand + l.drawHeight + 2 * kMargin;
  l.fit.scale = scale;
  l.fit.centerX = cx;
  l.fit.centerY = cy;
  l.fit.originX = kMargin + l.drawWidth / 2;
  l.fit.originY = kLabelBand + kMargin + l.drawHeight / 2;
  return l;
}

// Bone colour from depth: far bones light slate, near ones dark navy.
std::string DepthColour(double t) {
  const int far[3] = {0x9f, 0xb4, 0xc8}, near[3] = {0x1c, 0x33, 0x56};
  char buf[8];
  int c[3];
  for (int k = 0; k < 3; ++k) c[k] = static_cast<int>(std::lround(far[k] + (near[k] - far[k]) * t));
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c[0], c[1], c[2]);
  return buf;
}

// How the picture plays with --animate.
struct Playback {
  bool on = false;
  double fps = 30.0;
  bool fpsFromDocument = true;
};

struct Picture {
  std::string file;
  std::string clip;                 // the animation clip drawn (--clip), "" for the document's motion
  std::string upAxisName;
  Projection projection;
  std::vector<std::string> names;   // per joint
  std::vector<int> parents;         // per joint, -1 for none
  std::vector<Pose> poses;
  std::vector<MeshLines> meshes;    // in the bind pose, drawn in every panel (without --deform)
  bool meshRequested = false;
  bool deformed = false;            // the meshes are the poses' own
  int meshesWithoutSkin = 0;
  int unweightedVertices = 0;
  int unnormalisedVertices = 0;
  bool showNames = false;
  bool strip = false;
  int first = 0, last = 0, available = 0;
  bool restOnly = false;
  Playback playback;
};

// Depth of a bone or joint from 0 (farthest drawn) to 1 (nearest).
struct Nearness {
  double center = 0.0, half = 0.0;
  double operator()(double depth) const {
    if (!(half > 0)) return 1.0;
    return std::min(1.0, std::max(0.0, 0.5 + (depth - center) / (2 * half)));
  }
};

// What a figure is drawn with: the same in every panel and every frame.
struct FigureStyle {
  Fit fit;
  Nearness nearness;
  double jointRadius = 3.5;
  double rootRadius = 8.0;
};

void AppendMeshPath(std::string& out, const MeshLines& m, const Fit& fit) {
  out += "<path class=\"mesh\" d=\"";
  for (size_t t = 0; t < m.triangles.size(); t += 3) {
    for (int k = 0; k < 3; ++k) {
      const Point& p = m.vertices[static_cast<size_t>(m.triangles[t + static_cast<size_t>(k)])];
      out += k == 0 ? "M" : "L";
      out += Coord(fit.X(p)) + " " + Coord(fit.Y(p));
    }
    out += "Z";
  }
  out += "\"/>\n";
}

constexpr const char* kMeshStyle =
    "fill=\"none\" stroke=\"#2e8b57\" stroke-opacity=\"0.6\" stroke-width=\"1.1\" stroke-linejoin=\"round\"";

// One posture of the figure: its meshes, bones far to near, joint dots, the root's ring and
// the names.
void AppendFigure(std::string& out, const Picture& pic, const Pose& pose, const FigureStyle& style) {
  const Fit& fit = style.fit;
  if (pic.deformed) {
    if (!pose.meshes.empty()) {
      Add(out, "<g class=\"meshes\" %s>\n", kMeshStyle);
      for (const MeshLines& m : pose.meshes) AppendMeshPath(out, m, fit);
      out += "</g>\n";
    }
  } else if (!pic.meshes.empty()) {
    out += "<use class=\"mesh\" xlink:href=\"#meshes\"/>\n";
  }

  // Bones far to near, so nearer ones are painted over farther ones.
  struct Bone {
    size_t parent, child;
    double depth;
  };
  std::vector<Bone> bones;
  for (size_t j = 0; j < pose.joints.size(); ++j) {
    const int p = pic.parents[j];
    if (p < 0) continue;
    const Point& a = pose.joints[static_cast<size_t>(p)];
    const Point& b = pose.joints[j];
    if (a.valid && b.valid) bones.push_back({static_cast<size_t>(p), j, a.depth / 2 + b.depth / 2});
  }
  std::stable_sort(bones.begin(), bones.end(), [](const Bone& x, const Bone& y) { return x.depth < y.depth; });
  out += "<g class=\"bones\" stroke-linecap=\"round\">\n";
  for (const Bone& bone : bones) {
    const Point& a = pose.joints[bone.parent];
    const Point& b = pose.joints[bone.child];
    const double t = style.nearness(bone.depth);
    Add(out,
        "<line class=\"bone\" data-joint=\"%zu\" x1=\"%s\" y1=\"%s\" x2=\"%s\" y2=\"%s\" stroke=\"%s\" "
        "stroke-width=\"%.2f\"/>\n",
        bone.child, Coord(fit.X(a)).c_str(), Coord(fit.Y(a)).c_str(), Coord(fit.X(b)).c_str(),
        Coord(fit.Y(b)).c_str(), DepthColour(t).c_str(), 2.0 + 2.0 * t);
  }
  out += "</g>\n<g class=\"joints\" fill=\"#1c3356\" stroke=\"#ffffff\" stroke-width=\"1\">\n";
  for (size_t j = 0; j < pose.joints.size(); ++j) {
    const Point& p = pose.joints[j];
    if (!p.valid) continue;
    Add(out, "<circle class=\"joint\" data-joint=\"%zu\" cx=\"%s\" cy=\"%s\" r=\"%.1f\"/>\n", j,
        Coord(fit.X(p)).c_str(), Coord(fit.Y(p)).c_str(), style.jointRadius);
  }
  out += "</g>\n";
  for (size_t j = 0; j < pose.joints.size(); ++j) {
    const Point& p = pose.joints[j];
    if (pic.parents[j] >= 0 || !p.valid) continue;
    Add(out,
        "<circle class=\"root\" data-joint=\"%zu\" cx=\"%s\" cy=\"%s\" r=\"%.1f\" fill=\"none\" "
        "stroke=\"#d35400\" stroke-width=\"2\"/>\n",
        j, Coord(fit.X(p)).c_str(), Coord(fit.Y(p)).c_str(), style.rootRadius);
  }
  if (pic.showNames) {
    out += "<g class=\"names\" font-size=\"10\" fill=\"#333\" stroke=\"#ffffff\" stroke-width=\"2.5\" "
           "paint-order=\"stroke\">\n";
    // Joints that fall on one spot of the page (a hip seen from the side) get their names
    // stacked rather than printed over each other.
    std::map<std::pair<long long, long long>, int> taken;
    for (size_t j = 0; j < pose.joints.size(); ++j) {
      const Point& p = pose.joints[j];
      if (!p.valid) continue;
      const int below = taken[{std::llround(fit.X(p) / 4), std::llround(fit.Y(p) / 4)}]++;
      Add(out, "<text class=\"name\" data-joint=\"%zu\" x=\"%s\" y=\"%s\">%s</text>\n", j,
          Coord(fit.X(p) + 6).c_str(), Coord(fit.Y(p) - 5 + 11.0 * below).c_str(), XmlText(pic.names[j]).c_str());
    }
    out += "</g>\n";
  }
}

void AppendPanelFrame(std::string& out, const Layout& layout, double left, double top, int frame) {
  Add(out, "<g class=\"panel\" data-frame=\"%d\" transform=\"translate(%s %s)\">\n", frame, Coord(left).c_str(),
      Coord(top).c_str());
  Add(out,
      "<rect class=\"panel-frame\" x=\"4\" y=\"0\" width=\"%s\" height=\"%s\" rx=\"6\" fill=\"#ffffff\" "
      "stroke=\"#d8d6cc\"/>\n",
      Coord(layout.panelWidth - 8).c_str(), Coord(layout.panelHeight - 8).c_str());
}

// The panels of a frame or a strip, side by side.
void AppendPanels(std::string& out, const Picture& pic, const Layout& layout, const FigureStyle& style,
                  double panelsLeft, double top) {
  for (size_t i = 0; i < pic.poses.size(); ++i) {
    const Pose& pose = pic.poses[i];
    AppendPanelFrame(out, layout, panelsLeft + layout.panelWidth * static_cast<double>(i), top, pose.frame);
    Add(out, "<text class=\"panel-label\" x=\"14\" y=\"18\" font-size=\"12\" fill=\"#444\">frame %d</text>\n",
        pose.frame);
    AppendFigure(out, pic, pose, style);
    out += "</g>\n";
  }
}

// A number for SMIL timing: enough digits that the key times of neighbouring frames of the
// longest motion stay apart.
std::string TimingNumber(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.12g", v);
  return buf;
}

// The motion played in one panel: one group per drawn frame, each made visible by SMIL for
// its share of the loop, from its frame's time until the next drawn frame's (discrete
// key times of one shared duration, so every frame stays in step however long the motion
// plays). Without SMIL (a static viewer) the first frame shows.
void AppendAnimation(std::string& out, const Picture& pic, const Layout& layout, const FigureStyle& style,
                     double panelsLeft, double top) {
  AppendPanelFrame(out, layout, panelsLeft, top, pic.first);
  const double count = static_cast<double>(pic.last) - pic.first + 1;
  const std::string duration = TimingNumber(count / pic.playback.fps) + "s";
  for (size_t i = 0; i < pic.poses.size(); ++i) {
    const Pose& pose = pic.poses[i];
    Add(out, "<g class=\"frame\" data-frame=\"%d\" visibility=\"%s\">\n", pose.frame, i == 0 ? "visible" : "hidden");
    if (pic.poses.size() > 1) {
      const double begin = (pose.frame - pic.first) / count;
      const bool lastShown = i + 1 == pic.poses.size();
      const double end = lastShown ? 1.0 : (pic.poses[i + 1].frame - pic.first) / count;
      std::string values, keyTimes;
      if (i == 0) {
        values = "visible;hidden";
        keyTimes = "0;" + TimingNumber(end);
      } else if (lastShown) {
        values = "hidden;visible";
        keyTimes = "0;" + TimingNumber(begin);
      } else {
        values = "hidden;visible;hidden";
        keyTimes = "0;" + TimingNumber(begin) + ";" + TimingNumber(end);
      }
      Add(out,
          "<animate attributeName=\"visibility\" values=\"%s\" keyTimes=\"%s\" dur=\"%s\" calcMode=\"discrete\" "
          "repeatCount=\"indefinite\"/>\n",
          values.c_str(), keyTimes.c_str(), duration.c_str());
    }
    Add(out, "<text class=\"frame-label\" x=\"14\" y=\"18\" font-size=\"12\" fill=\"#444\">frame %d</text>\n",
        pose.frame);
    AppendFigure(out, pic, pose, style);
    out += "</g>\n";
  }
  out += "</g>\n";
}

std::string CaptionTitle(const Picture& pic) {
  std::string frameText;
  if (pic.restOnly) {
    frameText = "rest posture";
  } else if (!pic.strip && !pic.playback.on) {
    Add(frameText, "frame %d of 0..%d", pic.poses[0].frame, pic.available - 1);
  } else {
    Add(frameText, "%sframes %d..%d of 0..%d", pic.playback.on ? "playing " : "", pic.first, pic.last,
        pic.available - 1);
  }
  const std::string clip = pic.clip.empty() ? "" : ", clip " + pic.clip;
  return BaseName(pic.file) + clip + " \xE2\x80\x94 " + frameText + " \xE2\x80\x94 " + pic.projection.viewName +
         " view";
}

std::vector<std::string> CaptionNotes(const Picture& pic, size_t skippedJoints) {
  const Projection& pr = pic.projection;
  std::vector<std::string> notes;
  std::string axes;
  Add(axes, "%s: page right %s, page up %s, looking along %s", pic.upAxisName.c_str(), AxisText(pr.right),
      AxisText(pr.up), AxisText(Negate(pr.toward)));
  notes.push_back(axes);
  const long long count = static_cast<long long>(pic.last) - pic.first + 1;
  if (pic.playback.on) {
    std::string note;
    if (pic.poses.size() == 1) {
      note = "one frame: nothing moves";
    } else {
      Add(note, "%lld frames at %g frames per second (%.3g s), looping", count, pic.playback.fps,
          static_cast<double>(count) / pic.playback.fps);
      if (!pic.playback.fpsFromDocument) note += "; the document gives no frame rate";
    }
    notes.push_back(note);
    if (count > static_cast<long long>(pic.poses.size())) {
      note.clear();
      Add(note, "%zu of %lld frames drawn, evenly spaced (at most %d), each shown until the next", pic.poses.size(),
          count, kMaxAnimationFrames);
      notes.push_back(note);
    }
  } else if (pic.strip && count > static_cast<long long>(pic.poses.size())) {
    std::string note;
    Add(note, "%zu of %lld frames shown, evenly spaced (at most %d panels)", pic.poses.size(), count, kMaxPanels);
    notes.push_back(note);
  }
  const bool anyMesh = pic.deformed ? !pic.poses.empty() && !pic.poses[0].meshes.empty() : !pic.meshes.empty();
  if (pic.meshRequested && !anyMesh) {
    notes.push_back("no mesh in this document");
  } else if (pic.meshRequested && !pic.deformed) {
    notes.push_back("mesh in its bind pose, as read (not deformed by the motion)");
  } else if (pic.deformed) {
    notes.push_back("mesh deformed by the motion (linear blend skinning of the bind pose)");
    std::string note;
    if (pic.meshesWithoutSkin > 0) {
      Add(note, "%d mesh%s without a skin, drawn as read", pic.meshesWithoutSkin, pic.meshesWithoutSkin == 1 ? "" : "es");
      notes.push_back(note);
    }
    if (pic.unweightedVertices > 0) {
      note.clear();
      Add(note, "%d vertex%s without weights not drawn", pic.unweightedVertices,
          pic.unweightedVertices == 1 ? "" : "es");
      notes.push_back(note);
    }
    if (pic.unnormalisedVertices > 0) {
      note.clear();
      Add(note, "%d vertex%s whose weights do not add up to 1 (used as read)", pic.unnormalisedVertices,
          pic.unnormalisedVertices == 1 ? "" : "es");
      notes.push_back(note);
    }
  }
  if (skippedJoints > 0) {
    std::string note;
    Add(note, "%zu joint%s not drawn: non-finite placement", skippedJoints, skippedJoints == 1 ? "" : "s");
    notes.push_back(note);
  }
  return notes;
}

std::string Svg(const Picture& pic) {
  // Everything drawn shares one scale, so panels of a strip (and frames of an animation)
  // compare directly.
  Bounds bounds;
  for (const Pose& pose : pic.poses) {
    for (const Point& p : pose.joints) bounds.Add(p);
    for (const MeshLines& m : pose.meshes)
      for (const Point& p : m.vertices) bounds.Add(p);
  }
  for (const MeshLines& m : pic.meshes)
    for (const Point& p : m.vertices) bounds.Add(p);
  // Names are 10 px text, about 6 px a character, and start 6 px right of their dot.
  double namePad = 0;
  if (pic.showNames) {
    size_t longest = 0;
    for (const std::string& name : pic.names) {
      size_t chars = 0;
      for (const char c : name) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      longest = std::max(longest, chars);
    }
    namePad = std::min(160.0, 6.0 * static_cast<double>(longest));
  }
  const size_t panels = pic.playback.on ? 1 : pic.poses.size();
  const Layout layout = MakeLayout(bounds, panels, namePad);
  FigureStyle style;
  style.fit = layout.fit;
  if (!bounds.Empty()) Span(bounds.minD, bounds.maxD, style.nearness.center, style.nearness.half);
  style.jointRadius = panels > 8 ? 3.0 : 3.5;

  // Joints that could not be placed in some drawn frame.
  size_t skipped = 0;
  for (size_t j = 0; j < pic.names.size(); ++j) {
    bool missing = false;
    for (const Pose& pose : pic.poses) missing = missing || !pose.joints[j].valid;
    if (missing) ++skipped;
  }

  const std::string title = CaptionTitle(pic);
  const std::vector<std::string> notes = CaptionNotes(pic, skipped);

  const double captionHeight = 16.0 + 24.0 + 17.0 * static_cast<double>(notes.size());
  const double panelsWidth = layout.panelWidth * static_cast<double>(panels);
  const double width = std::max(panelsWidth, 560.0);
  const double height = captionHeight + layout.panelHeight;
  const double panelsLeft = (width - panelsWidth) / 2;

  std::string out;
  out.reserve(4096);
  Add(out, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  Add(out,
      "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
      "width=\"%s\" height=\"%s\" viewBox=\"0 0 %s %s\" font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\">\n",
      Coord(width).c_str(), Coord(height).c_str(), Coord(width).c_str(), Coord(height).c_str());
  out += "<title>" + XmlText(title) + "</title>\n";
  Add(out, "<rect class=\"background\" x=\"0\" y=\"0\" width=\"%s\" height=\"%s\" fill=\"#f6f5f0\"/>\n",
      Coord(width).c_str(), Coord(height).c_str());
  Add(out, "<text class=\"caption\" x=\"16\" y=\"30\" font-size=\"16\" fill=\"#222\">%s</text>\n",
      XmlText(title).c_str());
  for (size_t i = 0; i < notes.size(); ++i)
    Add(out, "<text class=\"note\" x=\"16\" y=\"%s\" font-size=\"12\" fill=\"#555\">%s</text>\n",
        Coord(30.0 + 18.0 + 17.0 * static_cast<double>(i)).c_str(), XmlText(notes[i]).c_str());

  // Meshes in the bind pose do not move with the frames: drawn once, used in every panel.
  if (!pic.meshes.empty()) {
    Add(out, "<defs>\n<g id=\"meshes\" %s>\n", kMeshStyle);
    for (const MeshLines& m : pic.meshes) AppendMeshPath(out, m, style.fit);
    out += "</g>\n</defs>\n";
  }

  if (pic.playback.on) AppendAnimation(out, pic, layout, style, panelsLeft, captionHeight);
  else AppendPanels(out, pic, layout, style, panelsLeft, captionHeight);
  out += "</svg>\n";
  return out;
}

bool WriteAll(FILE* f, const std::string& svg) {
  return std::fwrite(svg.data(), 1, svg.size(), f) == svg.size() && std::fflush(f) == 0;
}

bool CannotWrite(const std::string& out, int error) {
  std::fprintf(stderr, "kepmo-collada: cannot write %s: %s\n", out.c_str(), std::strerror(error));
  return false;
}

// Writes the picture to `out` ("-": standard output). A file is written beside its target under
// a temporary name and renamed over it once complete, so a failed run leaves no broken picture.
// What is not a plain file (a device such as /dev/null, a pipe) is written in place: renaming
// over it would replace it. A symbolic link stays a link; the file at the end of its chain is
// replaced, or created when the chain dangles.
bool WritePicture(const std::string& out, const std::string& svg) {
  if (out == "-") {
    if (WriteAll(stdout, svg)) return true;
    return CannotWrite("the picture to standard output", errno);
  }
  std::string target;
  if (!KEPFollowLinks(out.c_str(), target)) return CannotWrite(out, errno);
  struct stat existing;
  const bool exists = stat(target.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) return CannotWrite(out, EISDIR);
  if (exists && !S_ISREG(existing.st_mode)) {
    FILE* f = std::fopen(target.c_str(), "wb");
    if (!f) return CannotWrite(out, errno);
    const bool ok = WriteAll(f, svg);
    const int error = errno;
    if (std::fclose(f) != 0 || !ok) return CannotWrite(out, ok ? errno : error);
    return true;
  }
  std::string temp = target + ".XXXXXX";
  const int fd = mkstemp(&temp[0]);
  if (fd < 0) return CannotWrite(out, errno);
  // mkstemp makes the file private: the picture keeps the permissions of the file it replaces,
  // or gets those of any new file.
  mode_t mode;
  if (exists) {
    mode = existing.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  fchmod(fd, mode);
  FILE* f = fdopen(fd, "wb");
  if (!f) {
    const int error = errno;
    close(fd);
    std::remove(temp.c_str());
    return CannotWrite(out, error);
  }
  bool ok = WriteAll(f, svg);
  int error = errno;
  if (std::fclose(f) != 0 && ok) ok = false, error = errno;
  if (ok && std::rename(temp.c_str(), target.c_str()) != 0) ok = false, error = errno;
  if (!ok) {
    std::remove(temp.c_str());
    return CannotWrite(out, error);
  }
  return true;
}

}  // namespace

int RunRender(const RenderOptions& options) {
  const char* in = options.file.c_str();
  std::string svg;
  {
    ToolHost host;
    KEPMOColladaParser& parser = host.Parser();
    ApplyImportOptions(options.import, parser);
    const ParseCapture capture = ParseCaptured(parser, options.file, options.file);
    // Standard output may be the picture itself, so the module's console lines go to the
    // error stream.
    for (const std::string& line : capture.console) std::fprintf(stderr, "%s\n", line.c_str());
    if (capture.result != 0) {
      if (capture.hasXmlError) {
        std::fprintf(stderr, "kepmo-collada: %s could not be loaded: %s; nothing was drawn\n", in,
                     capture.xmlError.c_str());
      } else {
        const std::string hint = SectionHint(capture.failureLines);
        std::fprintf(stderr, "kepmo-collada: %s did not parse%s%s; nothing was drawn\n", in, hint.empty() ? "" : ", ",
                     hint.c_str());
      }
      PrintFailureChain(stderr, capture, "  ");
      return kExitFailed;
    }

    const KEPUnicodeString key(options.file.data(), options.file.size());
    MotionChoice choice;
    std::string problem;
    if (!ChooseMotion(parser, options.file, options.file, options.import, choice, problem)) {
      std::fprintf(stderr, "kepmo-collada: %s; nothing was drawn\n", problem.c_str());
      return kExitUsage;
    }
    KEPMOBasicMotion* motion = choice.motion;
    const KEPMOSkeletonDescription* description =
        motion && motion->GetSkeletonDescription() ? motion->GetSkeletonDescription() : parser.GetSkeletonDescription();
    if (!description || description->GetNbJoints() == 0) {
      std::fprintf(stderr, "kepmo-collada: %s holds no joint hierarchy, so there is no skeleton to draw\n", in);
      return kExitFailed;
    }

    Picture pic;
    pic.file = options.file;
    if (choice.clip) pic.clip = options.import.clip;
    const int upAxis = description->GetUpAxis();
    pic.upAxisName = upAxis == 0 ? "X_UP" : upAxis == 1 ? "Y_UP" : "Z_UP";
    pic.projection = MakeProjection(upAxis, options.view);
    pic.meshRequested = options.mesh || options.deform;
    pic.deformed = options.deform;
    pic.showNames = options.names;
    pic.strip = options.hasRange;

    // Without frames of its own the figure is drawn in the rest posture of its description.
    pic.restOnly = !motion || !motion->GetSkeletonDescription() || motion->GetNbFrames() < 1;
    pic.available = pic.restOnly ? 1 : motion->GetNbFrames();
    pic.first = options.hasRange ? options.first : options.hasFrame ? options.frame : 0;
    pic.last = options.hasRange ? options.last : options.animate ? pic.available - 1 : pic.first;
    // A frame outside the motion is an error rather than clamped: a picture labelled with a
    // frame must show that frame.
    if (pic.last >= pic.available) {
      const int wrong = pic.first >= pic.available ? pic.first : pic.last;
      std::fprintf(stderr, "kepmo-collada: frame %d is out of range: %s has %d frame%s (0 to %d)\n", wrong, in,
                   pic.available, pic.available == 1 ? "" : "s", pic.available - 1);
      return kExitFailed;
    }
    if (options.animate) {
      pic.playback.on = true;
      const float fps = choice.frameRate;
      pic.playback.fpsFromDocument = fps > 0 && std::isfinite(fps);
      pic.playback.fps = pic.playback.fpsFromDocument ? fps : kDefaultFramesPerSecond;
    }

    const int n = description->GetNbJoints();
    for (int j = 0; j < n; ++j) {
      const KEPMOSkeletonJointDescription* joint = description->GetJoint(j);
      const KEPUnicodeString* name = joint ? joint->GetName() : nullptr;
      pic.names.push_back(name ? name->Std() : "joint " + std::to_string(j));
      pic.parents.push_back(joint && joint->GetParent() ? joint->GetParent()->GetIndex() : -1);
    }
    std::vector<SkinMesh> meshes;
    if (pic.meshRequested) meshes = ReadSkinMeshes(parser.GetSkinFromFileId(key), *description);
    if (options.mesh && !options.deform) pic.meshes = BindPoseMeshes(meshes, pic.projection);
    for (const SkinMesh& m : meshes) {
      if (!m.deformer) {
        ++pic.meshesWithoutSkin;
        continue;
      }
      pic.unweightedVertices += m.deformer->UnweightedVertices();
      pic.unnormalisedVertices += m.deformer->UnnormalisedVertices();
    }

    const int limit = options.animate ? kMaxAnimationFrames : kMaxPanels;
    for (int frame : EvenlySpacedFrames(pic.first, pic.last, limit)) {
      Pose pose;
      pose.frame = frame;
      const JointWorlds worlds =
          pic.restOnly ? RestJointWorlds(*description) : MotionJointWorlds(*description, *motion, frame);
      pose.joints = ProjectJoints(worlds, pic.projection);
      if (options.deform) pose.meshes = DeformedMeshes(meshes, worlds, pic.projection);
      pic.poses.push_back(std::move(pose));
    }
    svg = Svg(pic);
  }
  if (!WritePicture(options.out, svg)) return kExitFailed;
  if (options.out != "-") std::fprintf(stderr, "kepmo-collada: drew %s to %s\n", in, options.out.c_str());
  return kExitOk;
}

}  // namespace kepmo_tool
