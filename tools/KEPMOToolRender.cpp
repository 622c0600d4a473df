// render: draws the skeleton of a document at a frame, or a strip of frames side by side, as an
// SVG picture, with the skin container's meshes in wireframe on request.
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

#include "KEPMOTool.h"

namespace kepmo_tool {

namespace {

// A strip shows at most this many panels; longer ranges are sampled evenly.
constexpr int kMaxPanels = 32;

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
size_t Utf8Length(const std::string& s, size_t i) {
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
    const size_t n = Utf8Length(text, i);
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

struct Pose {
  int frame = 0;
  std::vector<Point> joints;  // by joint index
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

// The world positions of every joint in one posture: each placement, relative to the parent,
// composed with the parent's world placement. The host makes a joint after its parent, so a
// parent's index is below its child's and one pass in index order composes every chain. A joint
// whose world placement is not finite is left invalid (and so, through the composition, are
// its descendants).
template <class PlacementOf>
std::vector<Point> PosedJoints(const KEPMOSkeletonDescription& description, const Projection& projection,
                               PlacementOf placementOf) {
  const int n = description.GetNbJoints();
  std::vector<KEPCDSTransformation> world(static_cast<size_t>(n));
  std::vector<unsigned char> known(static_cast<size_t>(n), 0);
  std::vector<Point> points(static_cast<size_t>(n));
  for (int j = 0; j < n; ++j) {
    const KEPMOSkeletonJointDescription* joint = description.GetJoint(j);
    KEPCDSTransformation local;
    if (!joint || !placementOf(j, *joint, local)) continue;
    const KEPMOSkeletonJointDescription* parent = joint->GetParent();
    const size_t i = static_cast<size_t>(j);
    if (parent) {
      const int p = parent->GetIndex();
      if (p < 0 || p >= j || !known[static_cast<size_t>(p)]) continue;
      world[i] = world[static_cast<size_t>(p)] * local;
    } else {
      world[i] = local;
    }
    known[i] = 1;
    const KEPCDS3Vector& t = world[i].GetVector();
    const double v[3] = {t[0], t[1], t[2]};
    points[i] = Project(projection, v);
  }
  return points;
}

struct MeshLines {
  std::vector<Point> vertices;
  std::vector<int> triangles;  // 0-based vertex indices, 3 per triangle, all valid
};

KEPIPolyMesh* MeshOfBody(KEPPolyBody* body) {
  if (!body) return nullptr;
  const KEPRawCollPV& faces = body->GetFaces();
  if (faces.Size() != 1) return nullptr;
  const KEPPolyFace* face = static_cast<const KEPPolyFace*>(faces[1]);
  if (!face || !face->GetSurface()) return nullptr;
  return face->GetSurface()->AsMesh();
}

// The meshes of the document's skin container, as they were read: in the bind pose.
// Triangles with a vertex that is unknown or not finite are left out.
std::vector<MeshLines> ReadMeshes(KEPMOColladaParserSkin* skin, const Projection& projection) {
  std::vector<MeshLines> meshes;
  if (!skin) return meshes;
  for (int s = 0; s < skin->GetNbSkins(); ++s) {
    KEPIPolyMesh* mesh = MeshOfBody(skin->GetMesh(s, 0));
    if (!mesh) continue;
    MeshLines lines;
    const int nv = mesh->GetNbVertices();
    lines.vertices.reserve(static_cast<size_t>(nv));
    for (int v = 1; v <= nv; ++v) lines.vertices.push_back(Project(projection, mesh->GetPosition(v)));
    const int nt = mesh->GetNbTriangles();
    lines.triangles.reserve(3 * static_cast<size_t>(nt));
    for (int t = 1; t <= nt; ++t) {
      const int* corner = mesh->GetTriangle(t);
      bool ok = true;
      for (int k = 0; k < 3; ++k)
        ok = ok && corner[k] >= 1 && corner[k] <= nv && lines.vertices[static_cast<size_t>(corner[k] - 1)].valid;
      if (!ok) continue;
      for (int k = 0; k < 3; ++k) lines.triangles.push_back(corner[k] - 1);
    }
    meshes.push_back(std::move(lines));
  }
  return meshes;
}

// The frames of the panels: first..last, or kMaxPanels of them evenly spaced (both ends kept).
std::vector<int> PanelFrames(int first, int last) {
  std::vector<int> frames;
  const long long count = static_cast<long long>(last) - first + 1;
  if (count <= kMaxPanels) {
    for (int f = first; f <= last; ++f) frames.push_back(f);
    return frames;
  }
  for (int i = 0; i < kMaxPanels; ++i)
    frames.push_back(static_cast<int>(first + (count - 1) * i / (kMaxPanels - 1)));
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

struct Picture {
  std::string file;
  std::string upAxisName;
  Projection projection;
  std::vector<std::string> names;   // per joint
  std::vector<int> parents;         // per joint, -1 for none
  std::vector<Pose> poses;
  std::vector<MeshLines> meshes;
  bool meshRequested = false;
  bool showNames = false;
  bool strip = false;
  int first = 0, last = 0, available = 0;
  bool restOnly = false;
};

std::string Svg(const Picture& pic) {
  // Everything drawn shares one scale, so panels of a strip compare directly.
  Bounds bounds;
  for (const Pose& pose : pic.poses)
    for (const Point& p : pose.joints) bounds.Add(p);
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
  const Layout layout = MakeLayout(bounds, pic.poses.size(), namePad);
  const Fit& fit = layout.fit;
  double depthCenter = 0, depthHalf = 0;
  if (!bounds.Empty()) Span(bounds.minD, bounds.maxD, depthCenter, depthHalf);
  auto nearness = [&](double depth) {
    if (!(depthHalf > 0)) return 1.0;
    return std::min(1.0, std::max(0.0, 0.5 + (depth - depthCenter) / (2 * depthHalf)));
  };

  // Joints that could not be placed in some drawn frame.
  size_t skipped = 0;
  for (size_t j = 0; j < pic.names.size(); ++j) {
    bool missing = false;
    for (const Pose& pose : pic.poses) missing = missing || !pose.joints[j].valid;
    if (missing) ++skipped;
  }

  std::string frameText;
  if (pic.restOnly) {
    frameText = "rest posture";
  } else if (!pic.strip) {
    Add(frameText, "frame %d of 0..%d", pic.poses[0].frame, pic.available - 1);
  } else {
    Add(frameText, "frames %d..%d of 0..%d", pic.first, pic.last, pic.available - 1);
  }
  const Projection& pr = pic.projection;
  std::string title = BaseName(pic.file) + " \xE2\x80\x94 " + frameText + " \xE2\x80\x94 " + pr.viewName + " view";
  std::string axes;
  Add(axes, "%s: page right %s, page up %s, looking along %s", pic.upAxisName.c_str(), AxisText(pr.right),
      AxisText(pr.up), AxisText(Negate(pr.toward)));
  std::vector<std::string> notes;
  notes.push_back(axes);
  const long long count = static_cast<long long>(pic.last) - pic.first + 1;
  if (pic.strip && count > static_cast<long long>(pic.poses.size())) {
    std::string note;
    Add(note, "%zu of %lld frames shown, evenly spaced (at most %d panels)", pic.poses.size(), count, kMaxPanels);
    notes.push_back(note);
  }
  if (pic.meshRequested)
    notes.push_back(pic.meshes.empty() ? "no mesh in this document"
                                       : "mesh in its bind pose, as read (not deformed by the motion)");
  if (skipped > 0) {
    std::string note;
    Add(note, "%zu joint%s not drawn: non-finite placement", skipped, skipped == 1 ? "" : "s");
    notes.push_back(note);
  }

  const double captionHeight = 16.0 + 24.0 + 17.0 * static_cast<double>(notes.size());
  const double panelsWidth = layout.panelWidth * static_cast<double>(pic.poses.size());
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

  // The meshes do not move with the frames: drawn once, used in every panel.
  if (!pic.meshes.empty()) {
    out += "<defs>\n<g id=\"meshes\" fill=\"none\" stroke=\"#2e8b57\" stroke-opacity=\"0.6\" "
           "stroke-width=\"1.1\" stroke-linejoin=\"round\">\n";
    for (const MeshLines& m : pic.meshes) {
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
    out += "</g>\n</defs>\n";
  }

  const double rootRadius = 8.0, jointRadius = pic.poses.size() > 8 ? 3.0 : 3.5;
  for (size_t i = 0; i < pic.poses.size(); ++i) {
    const Pose& pose = pic.poses[i];
    const double left = panelsLeft + layout.panelWidth * static_cast<double>(i);
    Add(out, "<g class=\"panel\" data-frame=\"%d\" transform=\"translate(%s %s)\">\n", pose.frame,
        Coord(left).c_str(), Coord(captionHeight).c_str());
    Add(out,
        "<rect class=\"panel-frame\" x=\"4\" y=\"0\" width=\"%s\" height=\"%s\" rx=\"6\" fill=\"#ffffff\" "
        "stroke=\"#d8d6cc\"/>\n",
        Coord(layout.panelWidth - 8).c_str(), Coord(layout.panelHeight - 8).c_str());
    Add(out, "<text class=\"panel-label\" x=\"14\" y=\"18\" font-size=\"12\" fill=\"#444\">frame %d</text>\n",
        pose.frame);
    if (!pic.meshes.empty()) out += "<use class=\"mesh\" xlink:href=\"#meshes\"/>\n";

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
      const double t = nearness(bone.depth);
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
          Coord(fit.X(p)).c_str(), Coord(fit.Y(p)).c_str(), jointRadius);
    }
    out += "</g>\n";
    for (size_t j = 0; j < pose.joints.size(); ++j) {
      const Point& p = pose.joints[j];
      if (pic.parents[j] >= 0 || !p.valid) continue;
      Add(out,
          "<circle class=\"root\" data-joint=\"%zu\" cx=\"%s\" cy=\"%s\" r=\"%.1f\" fill=\"none\" "
          "stroke=\"#d35400\" stroke-width=\"2\"/>\n",
          j, Coord(fit.X(p)).c_str(), Coord(fit.Y(p)).c_str(), rootRadius);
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
    out += "</g>\n";
  }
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
// over it would replace it. A symbolic link stays a link; the file it names is replaced.
bool WritePicture(const std::string& out, const std::string& svg) {
  if (out == "-") {
    if (WriteAll(stdout, svg)) return true;
    return CannotWrite("the picture to standard output", errno);
  }
  struct stat existing;
  const bool exists = stat(out.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) return CannotWrite(out, EISDIR);
  if (exists && !S_ISREG(existing.st_mode)) {
    FILE* f = std::fopen(out.c_str(), "wb");
    if (!f) return CannotWrite(out, errno);
    const bool ok = WriteAll(f, svg);
    const int error = errno;
    if (std::fclose(f) != 0 || !ok) return CannotWrite(out, ok ? errno : error);
    return true;
  }
  std::string target = out;
  if (exists) {
    if (char* real = realpath(out.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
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
    parser.SetMemoryLimit(options.maxMemory);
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
    KEPMOBasicMotion* motion = parser.GetMotionFromFileId(key);
    const KEPMOSkeletonDescription* description =
        motion && motion->GetSkeletonDescription() ? motion->GetSkeletonDescription() : parser.GetSkeletonDescription();
    if (!description || description->GetNbJoints() == 0) {
      std::fprintf(stderr, "kepmo-collada: %s holds no joint hierarchy, so there is no skeleton to draw\n", in);
      return kExitFailed;
    }

    Picture pic;
    pic.file = options.file;
    const int upAxis = description->GetUpAxis();
    pic.upAxisName = upAxis == 0 ? "X_UP" : upAxis == 1 ? "Y_UP" : "Z_UP";
    pic.projection = MakeProjection(upAxis, options.view);
    pic.meshRequested = options.mesh;
    pic.showNames = options.names;
    pic.strip = options.hasRange;

    // Without frames of its own the figure is drawn in the rest posture of its description.
    pic.restOnly = !motion || !motion->GetSkeletonDescription() || motion->GetNbFrames() < 1;
    pic.available = pic.restOnly ? 1 : motion->GetNbFrames();
    pic.first = options.hasRange ? options.first : options.hasFrame ? options.frame : 0;
    pic.last = options.hasRange ? options.last : pic.first;
    // A frame outside the motion is an error rather than clamped: a picture labelled with a
    // frame must show that frame.
    if (pic.last >= pic.available) {
      const int wrong = pic.first >= pic.available ? pic.first : pic.last;
      std::fprintf(stderr, "kepmo-collada: frame %d is out of range: %s has %d frame%s (0 to %d)\n", wrong, in,
                   pic.available, pic.available == 1 ? "" : "s", pic.available - 1);
      return kExitFailed;
    }

    const int n = description->GetNbJoints();
    for (int j = 0; j < n; ++j) {
      const KEPMOSkeletonJointDescription* joint = description->GetJoint(j);
      const KEPUnicodeString* name = joint ? joint->GetName() : nullptr;
      pic.names.push_back(name ? name->Std() : "joint " + std::to_string(j));
      pic.parents.push_back(joint && joint->GetParent() ? joint->GetParent()->GetIndex() : -1);
    }
    for (int frame : PanelFrames(pic.first, pic.last)) {
      Pose pose;
      pose.frame = frame;
      if (pic.restOnly) {
        pose.joints = PosedJoints(*description, pic.projection,
                                  [](int, const KEPMOSkeletonJointDescription& d, KEPCDSTransformation& t) {
                                    d.GetMOSkeletonJointDescriptionImpl()->GetPlacement(t);
                                    return true;
                                  });
      } else {
        pose.joints = PosedJoints(*description, pic.projection,
                                  [&](int j, const KEPMOSkeletonJointDescription&, KEPCDSTransformation& t) {
                                    return motion->GetPlacement(frame, j, t);
                                  });
      }
      pic.poses.push_back(std::move(pose));
    }
    if (options.mesh) pic.meshes = ReadMeshes(parser.GetSkinFromFileId(key), pic.projection);
    svg = Svg(pic);
  }
  if (!WritePicture(options.out, svg)) return kExitFailed;
  if (options.out != "-") std::fprintf(stderr, "kepmo-collada: drew %s to %s\n", in, options.out.c_str());
  return kExitOk;
}

}  // namespace kepmo_tool
