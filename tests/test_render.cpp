// kepmo-collada render, run as a separate process: the picture is read back as XML through the
// host XML layer, its elements counted, and its joint dots compared with the joint positions the
// host itself computes (a skeleton posed with ApplyToSkeleton, GetAbsoluteTransformation).
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "LinkLayouts.h"
#include "TestSupport.h"
#include "ToolRunner.h"

namespace {

using kepmo_test::ReadFile;
using kepmo_test::WriteTempFile;

using kepmo_test::Example;
using kepmo_test::FileExists;
using kepmo_test::ToolRun;

std::string TempPath(const char* suffix) { return kepmo_test::TempPath("kepmo_render", suffix); }

// Runs `kepmo-collada render ARGS...`.
ToolRun Render(std::vector<std::string> args) {
  args.insert(args.begin(), "render");
  return kepmo_test::RunTool(args);
}

// ---- The picture, read back through the host XML layer --------------------------------------

class Svg {
 public:
  struct Element {
    KEPIDOMNode_var node;
    std::string name;
    std::string cls;
    int panel;  // index of the enclosing panel group, -1 outside any
  };

  explicit Svg(const std::string& text) {
    m_document = kepmo_test::LoadDocument(WriteTempFile(text, ".svg"));
    wellFormed = !m_document.IsNull();
    EXPECT_TRUE(wellFormed) << "not well-formed XML: " << KEPIXMLDOMDocumentBuilder::GetLastError().Std() << "\n"
                            << text.substr(0, 2000);
    if (!wellFormed) return;
    root = m_utils.FindNode(m_document, "svg", 0, 0, nullptr);
    EXPECT_FALSE(root.IsNull()) << "no svg element";
    int panels = 0;
    std::function<void(const KEPIDOMNode_var&, int)> walk = [&](const KEPIDOMNode_var& node, int panel) {
      KEPIDOMNodeList_var children = node->GetChildNodes();
      for (int i = 0; !children.IsNull() && i < children->GetLength(); ++i) {
        KEPIDOMNode_var child = children->Item(i);
        if (child->GetNodeType() != KEP_DOM_ELEMENT_NODE) continue;
        Element e{child, child->GetNodeName().Std(), Attr(child, "class"), panel};
        if (e.cls == "panel") e.panel = panels++;
        m_elements.push_back(e);
        walk(child, e.panel);
      }
    };
    if (!root.IsNull()) walk(root, -1);
  }

  // The elements of a class, in document order (of one panel, when panel >= 0).
  std::vector<Element> Of(const std::string& cls, int panel = -1) const {
    std::vector<Element> out;
    for (const Element& e : m_elements)
      if (e.cls == cls && (panel < 0 || e.panel == panel)) out.push_back(e);
    return out;
  }
  std::string Attr(const KEPIDOMNode_var& node, const char* name) {
    KEPUnicodeString text;
    m_utils.GetNodeAttribute(node, name, text);
    return text.Std();
  }
  double Number(const KEPIDOMNode_var& node, const char* name) {
    const std::string text = Attr(node, name);
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    EXPECT_TRUE(!text.empty() && *end == '\0' && std::isfinite(v)) << name << "=\"" << text << "\"";
    return v;
  }
  std::string Text(const KEPIDOMNode_var& node) {
    KEPUnicodeString text;
    m_utils.GetNodeText(node, text);
    return text.Std();
  }
  // Every caption and note line, joined.
  std::string Captions() {
    std::string all;
    for (const char* cls : {"caption", "note"})
      for (const Element& e : Of(cls)) all += Text(e.node) + "\n";
    return all;
  }

  bool wellFormed = false;
  KEPIDOMNode_var root;

 private:
  KEPIDOMDocument_var m_document;
  KEPMOXMLParserUtils m_utils;
  std::vector<Element> m_elements;
};

// ---- Documents --------------------------------------------------------------------------------

std::string Matrix(const std::string& translation) {
  double x = 0, y = 0, z = 0;
  std::sscanf(translation.c_str(), "%lf %lf %lf", &x, &y, &z);
  char buf[160];
  std::snprintf(buf, sizeof buf, "1 0 0 %.17g 0 1 0 %.17g 0 0 1 %.17g 0 0 0 1", x, y, z);
  return buf;
}

// A chain of joints, each translated from its parent, with no animation (so one frame: the rest
// posture).
std::string ChainDoc(const std::string& upAxis, const std::vector<std::string>& translations,
                     const std::string& firstId = "J0") {
  std::string nodes, closing;
  for (size_t i = 0; i < translations.size(); ++i) {
    const std::string id = i == 0 ? firstId : "J" + std::to_string(i);
    nodes += "<node id=\"" + id + "\" sid=\"s" + std::to_string(i) + "\" type=\"JOINT\"><matrix sid=\"transform\">" +
             Matrix(translations[i]) + "</matrix>";
    closing += "</node>";
  }
  return kepmo_test::Collada("<asset><up_axis>" + upAxis +
                             "</up_axis></asset><library_visual_scenes><visual_scene id=\"S\">" + nodes + closing +
                             "</visual_scene></library_visual_scenes>");
}

// One joint moving along X over `frames` sampled frames.
std::string AnimatedDoc(int frames) {
  std::string times, matrices;
  for (int k = 0; k < frames; ++k) {
    times += std::to_string(k) + " ";
    matrices += Matrix(std::to_string(k) + " 0 0") + " ";
  }
  const std::string n = std::to_string(frames), n16 = std::to_string(16 * frames);
  return kepmo_test::Collada(
      "<asset><up_axis>Y_UP</up_axis></asset>"
      "<library_animations><animation id=\"A-anim\">"
      "<source id=\"in\"><float_array id=\"in-a\" count=\"" + n + "\">" + times +
      "</float_array><technique_common><accessor source=\"#in-a\" count=\"" + n +
      "\" stride=\"1\"><param name=\"TIME\" type=\"float\"/></accessor></technique_common></source>"
      "<source id=\"out\"><float_array id=\"out-a\" count=\"" + n16 + "\">" + matrices +
      "</float_array><technique_common><accessor source=\"#out-a\" count=\"" + n +
      "\" stride=\"16\"><param name=\"TRANSFORM\" type=\"float4x4\"/></accessor></technique_common></source>"
      "<sampler id=\"smp\"><input semantic=\"INPUT\" source=\"#in\"/><input semantic=\"OUTPUT\" source=\"#out\"/>"
      "</sampler><channel source=\"#smp\" target=\"A/transform\"/></animation></library_animations>"
      "<library_visual_scenes><visual_scene id=\"S\"><node id=\"A\" sid=\"A\" type=\"JOINT\">"
      "<matrix sid=\"transform\">1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1</matrix>"
      "<node id=\"B\" sid=\"B\" type=\"JOINT\"><matrix sid=\"transform\">" + Matrix("0 1 0") +
      "</matrix></node></node></visual_scene></library_visual_scenes>");
}

// Renders `doc` (a path) with `options` to a file and reads the picture back.
struct Rendered {
  ToolRun run;
  std::string text;
};
Rendered RenderFile(const std::string& doc, std::vector<std::string> options) {
  const std::string out = TempPath(".svg");
  options.push_back(doc);
  options.push_back("-o");
  options.push_back(out);
  Rendered r;
  r.run = Render(options);
  r.text = ReadFile(out);
  std::remove(out.c_str());
  return r;
}

struct PagePoint {
  double x, y;
};

std::vector<PagePoint> Dots(Svg& svg, int panel) {
  std::vector<PagePoint> dots;
  for (const Svg::Element& e : svg.Of("joint", panel))
    dots.push_back({svg.Number(e.node, "cx"), svg.Number(e.node, "cy")});
  return dots;
}

// ---- Projection ---------------------------------------------------------------------------

TEST(RenderProjection, ChildStraightAboveItsParentGoesStraightUpInTheFrontView) {
  const std::string doc = WriteTempFile(ChainDoc("Y_UP", {"3 4 5", "0 10 0"}));
  const Rendered r = RenderFile(doc, {});
  ASSERT_EQ(r.run.exit, 0) << r.run.err;
  Svg svg(r.text);
  const std::vector<Svg::Element> bones = svg.Of("bone");
  ASSERT_EQ(bones.size(), 1u);
  EXPECT_EQ(svg.Attr(bones[0].node, "x1"), svg.Attr(bones[0].node, "x2"));
  EXPECT_LT(svg.Number(bones[0].node, "y2"), svg.Number(bones[0].node, "y1"));
  // The root's ring sits on the bone's start, the parent.
  const std::vector<Svg::Element> root = svg.Of("root");
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(svg.Attr(root[0].node, "cx"), svg.Attr(bones[0].node, "x1"));
  EXPECT_EQ(svg.Attr(root[0].node, "cy"), svg.Attr(bones[0].node, "y1"));
  EXPECT_NE(svg.Captions().find("front view"), std::string::npos) << svg.Captions();
}

// A child offset (1, 2, 3) from its parent must appear on the page as (right·d, up·d), scaled,
// with the page axes of each view for each up axis.
TEST(RenderProjection, PageAxesFollowTheUpAxisAndTheView) {
  struct Case {
    const char* up;
    const char* view;
    double right, upward;  // expected page direction of the offset (1, 2, 3)
    const char* axesNote;
  } cases[] = {
      {"Y_UP", "front", 1, 2, "page right +X, page up +Y"},
      {"Y_UP", "side", 3, 2, "page right +Z, page up +Y"},
      {"Y_UP", "top", 1, -3, "page right +X, page up -Z"},
      {"Z_UP", "front", 1, 3, "page right +X, page up +Z"},
      {"Z_UP", "side", -2, 3, "page right -Y, page up +Z"},
      {"Z_UP", "top", 1, 2, "page right +X, page up +Y"},
      {"X_UP", "front", -2, 1, "page right -Y, page up +X"},
      {"X_UP", "side", 3, 1, "page right +Z, page up +X"},
      {"X_UP", "top", -2, -3, "page right -Y, page up -Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.up) + " " + c.view);
    const std::string doc = WriteTempFile(ChainDoc(c.up, {"0 0 0", "1 2 3"}));
    const Rendered r = RenderFile(doc, {"--view", c.view});
    ASSERT_EQ(r.run.exit, 0) << r.run.err;
    Svg svg(r.text);
    const std::vector<Svg::Element> bones = svg.Of("bone");
    ASSERT_EQ(bones.size(), 1u);
    const double dx = svg.Number(bones[0].node, "x2") - svg.Number(bones[0].node, "x1");
    const double dup = svg.Number(bones[0].node, "y1") - svg.Number(bones[0].node, "y2");
    const double page = std::hypot(dx, dup), expected = std::hypot(c.right, c.upward);
    ASSERT_GT(page, 10.0);
    EXPECT_NEAR(dx / page, c.right / expected, 1e-3);
    EXPECT_NEAR(dup / page, c.upward / expected, 1e-3);
    EXPECT_NE(svg.Captions().find(c.axesNote), std::string::npos) << svg.Captions();
  }
}

// The host's own posing of a skeleton: each joint's world position in frame `frame`.
std::vector<KEPCDS3Vector> HostPositions(const std::string& path, int frame) {
  kepmo_test::Host host;
  std::vector<KEPCDS3Vector> positions;
  KEPMOColladaParser* parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
  EXPECT_EQ(parser->Parse(path.c_str(), "doc"), 0);
  KEPMOBasicMotion* motion = parser->GetMotionFromFileId("doc");
  EXPECT_NE(motion, nullptr);
  if (motion) {
    KEPMOSkeleton* skeleton = host.factory.CreateSkeleton(motion->GetSkeletonDescription(), nullptr);
    motion->SetCurrentFrame(frame);
    motion->ApplyToSkeleton(skeleton);
    for (int j = 0; j < skeleton->GetNbJoints(); ++j) {
      KEPCDSTransformation t;
      skeleton->GetJointByIndex(j)->GetMOSkeletonJointImpl()->GetAbsoluteTransformation(t);
      positions.push_back(t.GetVector());
    }
    host.factory.Release(skeleton);
  }
  KEPMOColladaParser::RemoveInstance(host.allocator, parser);
  host.ExpectNothingLeft();
  return positions;
}

// Every dot is the joint's world position mapped by one scale and offset (page y flipped): walk
// is Z up, so the side view shows -Y to the right and +Z up.
TEST(RenderProjection, JointDotsAreTheHostsPosedPositions) {
  const std::string walk = Example("walk.dae");
  for (int frame : {0, 3}) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    const std::vector<KEPCDS3Vector> world = HostPositions(walk, frame);
    ASSERT_EQ(world.size(), 7u);
    const Rendered r = RenderFile(walk, {"--view", "side", "--frame", std::to_string(frame)});
    ASSERT_EQ(r.run.exit, 0) << r.run.err;
    Svg svg(r.text);
    const std::vector<PagePoint> dots = Dots(svg, 0);
    ASSERT_EQ(dots.size(), world.size());
    // Scale from the root and the head (joint 2), far apart on the page.
    const double scale = (dots[0].y - dots[2].y) / (world[2].Z() - world[0].Z());
    ASSERT_GT(scale, 0.0);
    for (size_t j = 0; j < world.size(); ++j) {
      EXPECT_NEAR(dots[j].x - dots[0].x, -(world[j].Y() - world[0].Y()) * scale, 0.05) << "joint " << j;
      EXPECT_NEAR(dots[0].y - dots[j].y, (world[j].Z() - world[0].Z()) * scale, 0.05) << "joint " << j;
    }
    EXPECT_NE(svg.Captions().find("frame " + std::to_string(frame) + " of 0..7"), std::string::npos);
  }
}

// ---- What is drawn --------------------------------------------------------------------------

TEST(RenderElements, OneLinePerBoneOneDotPerJointAndTheRootRinged) {
  const Rendered plain = RenderFile(Example("walk.dae"), {});
  ASSERT_EQ(plain.run.exit, 0) << plain.run.err;
  Svg svg(plain.text);
  EXPECT_EQ(svg.Of("panel").size(), 1u);
  EXPECT_EQ(svg.Of("bone").size(), 6u);
  EXPECT_EQ(svg.Of("joint").size(), 7u);
  EXPECT_EQ(svg.Of("name").size(), 0u);
  EXPECT_EQ(svg.Of("mesh").size(), 0u);
  const std::vector<Svg::Element> root = svg.Of("root");
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(svg.Attr(root[0].node, "data-joint"), "0");
  // Each bone joins its joint to the parent joint's dot.
  const int parents[] = {-1, 0, 1, 0, 3, 0, 5};
  const std::vector<PagePoint> dots = Dots(svg, 0);
  ASSERT_EQ(dots.size(), 7u);
  for (const Svg::Element& bone : svg.Of("bone")) {
    const int j = std::atoi(svg.Attr(bone.node, "data-joint").c_str());
    ASSERT_TRUE(j >= 1 && j < 7);
    EXPECT_DOUBLE_EQ(svg.Number(bone.node, "x2"), dots[static_cast<size_t>(j)].x);
    EXPECT_DOUBLE_EQ(svg.Number(bone.node, "y2"), dots[static_cast<size_t>(j)].y);
    EXPECT_DOUBLE_EQ(svg.Number(bone.node, "x1"), dots[static_cast<size_t>(parents[j])].x);
    EXPECT_DOUBLE_EQ(svg.Number(bone.node, "y1"), dots[static_cast<size_t>(parents[j])].y);
  }

  const Rendered named = RenderFile(Example("walk.dae"), {"--names"});
  ASSERT_EQ(named.run.exit, 0) << named.run.err;
  Svg withNames(named.text);
  std::vector<std::string> names;
  for (const Svg::Element& e : withNames.Of("name")) names.push_back(withNames.Text(e.node));
  EXPECT_EQ(names, (std::vector<std::string>{"Hips", "Spine", "Head", "LeftThigh", "LeftShin", "RightThigh",
                                             "RightShin"}));
}

TEST(RenderElements, StripHasOnePanelPerFrameOnOneScale) {
  const Rendered r = RenderFile(Example("walk.dae"), {"--view", "side", "--frames", "2:7"});
  ASSERT_EQ(r.run.exit, 0) << r.run.err;
  Svg svg(r.text);
  const std::vector<Svg::Element> panels = svg.Of("panel");
  ASSERT_EQ(panels.size(), 6u);
  double headBone = -1;
  for (int p = 0; p < 6; ++p) {
    SCOPED_TRACE("panel " + std::to_string(p));
    EXPECT_EQ(svg.Attr(panels[static_cast<size_t>(p)].node, "data-frame"), std::to_string(p + 2));
    const std::vector<Svg::Element> label = svg.Of("panel-label", p);
    ASSERT_EQ(label.size(), 1u);
    EXPECT_EQ(svg.Text(label[0].node), "frame " + std::to_string(p + 2));
    EXPECT_EQ(svg.Of("bone", p).size(), 6u);
    EXPECT_EQ(svg.Of("joint", p).size(), 7u);
    EXPECT_EQ(svg.Of("root", p).size(), 1u);
    // The spine-to-head bone is rigid: the same length in every panel.
    for (const Svg::Element& bone : svg.Of("bone", p)) {
      if (svg.Attr(bone.node, "data-joint") != "2") continue;
      const double length = std::hypot(svg.Number(bone.node, "x2") - svg.Number(bone.node, "x1"),
                                       svg.Number(bone.node, "y2") - svg.Number(bone.node, "y1"));
      if (headBone < 0) headBone = length;
      EXPECT_NEAR(length, headBone, 0.02);
    }
  }
  EXPECT_GT(headBone, 10.0);
  EXPECT_NE(svg.Captions().find("frames 2..7 of 0..7"), std::string::npos) << svg.Captions();
}

TEST(RenderElements, LongStripIsSampledEvenlyIntoAtMost32Panels) {
  const std::string doc = WriteTempFile(AnimatedDoc(40));
  const Rendered r = RenderFile(doc, {"--frames", "0:39"});
  ASSERT_EQ(r.run.exit, 0) << r.run.err;
  Svg svg(r.text);
  const std::vector<Svg::Element> panels = svg.Of("panel");
  ASSERT_EQ(panels.size(), 32u);
  std::vector<int> frames;
  for (const Svg::Element& p : panels) frames.push_back(std::atoi(svg.Attr(p.node, "data-frame").c_str()));
  EXPECT_EQ(frames.front(), 0);
  EXPECT_EQ(frames.back(), 39);
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_GT(frames[i], frames[i - 1]);
    EXPECT_LE(frames[i] - frames[i - 1], 2);
  }
  EXPECT_NE(svg.Captions().find("32 of 40 frames shown"), std::string::npos) << svg.Captions();
  // The joint moves one unit along X per frame: the dots of the panels follow it on one scale.
  const double first = Dots(svg, 0)[0].x, step = Dots(svg, 31)[0].x - first;
  ASSERT_GT(step, 0.0);
  for (int p = 0; p < 32; ++p)
    EXPECT_NEAR(Dots(svg, p)[0].x - first, step * frames[static_cast<size_t>(p)] / 39.0, 0.05);

  const Rendered short_ = RenderFile(doc, {"--frames", "5:5"});
  ASSERT_EQ(short_.run.exit, 0) << short_.run.err;
  Svg one(short_.text);
  ASSERT_EQ(one.Of("panel").size(), 1u);
  EXPECT_EQ(one.Attr(one.Of("panel")[0].node, "data-frame"), "5");
}

TEST(RenderElements, MeshIsDrawnInItsBindPoseOnTheFiguresScale) {
  const std::string character = Example("character.dae");
  const Rendered r = RenderFile(character, {"--mesh", "--frames", "0:2"});
  ASSERT_EQ(r.run.exit, 0) << r.run.err;
  Svg svg(r.text);
  // Drawn once and used in each panel.
  std::vector<Svg::Element> paths, uses;
  for (const Svg::Element& e : svg.Of("mesh")) (e.name == "path" ? paths : uses).push_back(e);
  ASSERT_EQ(paths.size(), 1u);
  ASSERT_EQ(uses.size(), 3u);
  EXPECT_NE(svg.Captions().find("bind pose"), std::string::npos) << svg.Captions();
  // Frame 0 is the rest posture: Base at the origin, Tip 2 up (Y up, front view).
  const std::vector<PagePoint> dots = Dots(svg, 0);
  ASSERT_EQ(dots.size(), 3u);
  const double scale = (dots[0].y - dots[2].y) / 2.0;
  ASSERT_GT(scale, 0.0);
  // The ribbon's corners: x = +-0.25, y = 0, 1, 2; four triangles of three corners each.
  const std::string d = svg.Attr(paths[0].node, "d");
  int corners = 0, triangles = 0;
  for (size_t i = 0; i < d.size();) {
    const char c = d[i];
    if (c == 'Z') {
      ++triangles;
      ++i;
      continue;
    }
    ASSERT_TRUE(c == 'M' || c == 'L') << d;
    char* end = nullptr;
    const double x = std::strtod(d.c_str() + i + 1, &end);
    const double y = std::strtod(end, &end);
    i = static_cast<size_t>(end - d.c_str());
    const double mx = (x - dots[0].x) / scale, my = (dots[0].y - y) / scale;
    EXPECT_NEAR(std::fabs(mx), 0.25, 0.01) << x;
    EXPECT_NEAR(my, std::round(my), 0.01) << y;
    EXPECT_TRUE(std::round(my) >= 0 && std::round(my) <= 2) << y;
    ++corners;
  }
  EXPECT_EQ(triangles, 4);
  EXPECT_EQ(corners, 12);

  const Rendered none = RenderFile(Example("walk.dae"), {"--mesh"});
  ASSERT_EQ(none.run.exit, 0) << none.run.err;
  Svg noMesh(none.text);
  EXPECT_EQ(noMesh.Of("mesh").size(), 0u);
  EXPECT_NE(noMesh.Captions().find("no mesh"), std::string::npos) << noMesh.Captions();
}

TEST(RenderElements, StandardOutputAndEscapedNames) {
  // A joint id with markup characters becomes a name that must not break the picture.
  const std::string doc = WriteTempFile(ChainDoc("Z_UP", {"0 0 0"}, "R&amp;&lt;1&gt;&quot;q"));
  const ToolRun run = Render({"--names", doc, "-o", "-"});
  ASSERT_EQ(run.exit, 0) << run.err;
  Svg svg(run.out);
  const std::vector<Svg::Element> names = svg.Of("name");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(svg.Text(names[0].node), "R&<1>\"q");
}

// ---- Degenerate figures -----------------------------------------------------------------------

TEST(RenderDegenerate, FiguresWithoutExtentOrWithNonFinitePlacements) {
  struct Case {
    const char* what;
    std::vector<std::string> translations;
    size_t bones, joints;
    const char* note;  // expected in the captions, or null
  } cases[] = {
      {"single joint", {"7 8 9"}, 0, 1, nullptr},
      {"every joint at one point", {"1 1 1", "0 0 0", "0 0 0"}, 2, 3, nullptr},
      // 1e308 + 1e308 overflows: the second joint and the one below it have no finite place.
      {"non-finite world position", {"0 1e308 0", "0 1e308 0", "0 1 0"}, 0, 1, "2 joints not drawn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string doc = WriteTempFile(ChainDoc("Z_UP", c.translations));
    const Rendered r = RenderFile(doc, {"--names"});
    ASSERT_EQ(r.run.exit, 0) << r.run.err;
    Svg svg(r.text);
    EXPECT_EQ(svg.Of("bone").size(), c.bones);
    EXPECT_EQ(svg.Of("joint").size(), c.joints);
    EXPECT_EQ(svg.Of("name").size(), c.joints);
    EXPECT_EQ(svg.Of("root").size(), 1u);
    // Every coordinate is a finite number inside the picture.
    const double width = svg.Number(svg.root, "width"), height = svg.Number(svg.root, "height");
    for (const PagePoint& p : Dots(svg, 0)) {
      EXPECT_TRUE(p.x > 0 && p.x < width) << p.x;
      EXPECT_TRUE(p.y > 0 && p.y < height) << p.y;
    }
    for (const Svg::Element& bone : svg.Of("bone"))
      for (const char* a : {"x1", "y1", "x2", "y2"}) svg.Number(bone.node, a);
    if (c.note) EXPECT_NE(svg.Captions().find(c.note), std::string::npos) << svg.Captions();
    else EXPECT_EQ(svg.Captions().find("not drawn"), std::string::npos) << svg.Captions();
  }
}

// ---- Failures -----------------------------------------------------------------------------------

TEST(RenderFailures, UsageErrorsExitTwoAndWriteNothing) {
  const std::string walk = Example("walk.dae");
  const std::string out = TempPath(".svg");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {walk},
      {"-o", out},
      {walk, walk, "-o", out},
      {walk, "-o"},
      {walk, "-o", out, "--bogus"},
      {walk, "-o", out, "--view", "back"},
      {walk, "-o", out, "--frame", "x"},
      {walk, "-o", out, "--frame", "-1"},
      {walk, "-o", out, "--frames", "3:1"},
      {walk, "-o", out, "--frames", "3"},
      {walk, "-o", out, "--frames", "1:"},
      {walk, "-o", out, "--frame", "1", "--frames", "0:2"},
      {walk, "-o", out, "--mesh=yes"},
  };
  for (const std::vector<std::string>& args : cases) {
    std::string line;
    for (const std::string& a : args) line += a + " ";
    SCOPED_TRACE(line);
    const ToolRun run = Render(args);
    EXPECT_EQ(run.exit, 2);
    EXPECT_NE(run.err.find("usage:"), std::string::npos) << run.err;
    EXPECT_FALSE(FileExists(out));
  }
}

TEST(RenderFailures, FrameOutOfRangeNoSkeletonAndUnreadableDocumentsExitOne) {
  const std::string walk = Example("walk.dae");
  const std::string noSkeleton = WriteTempFile(kepmo_test::Collada(
      "<library_visual_scenes><visual_scene id=\"S\"><node id=\"N\" type=\"NODE\"/></visual_scene>"
      "</library_visual_scenes>"));
  const std::string broken = WriteTempFile("<?xml version=\"1.0\"?>\n<COLLADA><asset>");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{walk, "--frame", "8"}, "frame 8 is out of range: " + walk + " has 8 frames (0 to 7)"},
      {{walk, "--frames", "5:9"}, "frame 9 is out of range"},
      {{noSkeleton}, "holds no joint hierarchy"},
      {{broken}, "could not be loaded"},
      {{"/nonexistent/walk.dae"}, "could not be loaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A picture already there is left as it was.
    const std::string out = WriteTempFile("keep", ".svg");
    std::vector<std::string> args = c.args;
    args.push_back("-o");
    args.push_back(out);
    const ToolRun run = Render(args);
    EXPECT_EQ(run.exit, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(ReadFile(out), "keep");
  }
}

TEST(RenderFailures, UnwritableOutputExitsOneAndLeavesNoTemporaryFile) {
  char dir[] = "/tmp/kepmo_render_dirXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string target = std::string(dir) + "/missing/picture.svg";
  const ToolRun run = Render({Example("walk.dae"), "-o", target});
  EXPECT_EQ(run.exit, 1);
  EXPECT_NE(run.err.find("cannot write " + target), std::string::npos) << run.err;
  // A directory as the target: the temporary file is made beside it, and removed again.
  const std::string asDir = std::string(dir) + "/taken";
  ASSERT_EQ(mkdir(asDir.c_str(), 0700), 0);
  const ToolRun onDir = Render({Example("walk.dae"), "-o", asDir});
  EXPECT_EQ(onDir.exit, 1);
  EXPECT_NE(onDir.err.find("cannot write " + asDir), std::string::npos) << onDir.err;
  int entries = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) entries += e->d_name[0] != '.';
    closedir(d);
  }
  EXPECT_EQ(entries, 1);  // only "taken"
  rmdir(asDir.c_str());
  rmdir(dir);
}

// A pipe or device is written in place (renaming over it would replace it), and a symbolic
// link stays a link to the file that now holds the picture, with that file's permissions.
TEST(RenderOutput, PipesAreWrittenInPlaceAndLinksAreFollowed) {
  char dir[] = "/tmp/kepmo_render_outXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string pipe = std::string(dir) + "/pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // The reader is open before the tool starts, so the tool's open does not wait; a picture of
  // this size fits in the pipe's buffer.
  const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const ToolRun run = Render({Example("walk.dae"), "-o", pipe});
  EXPECT_EQ(run.exit, 0) << run.err;
  std::string received;
  char buf[4096];
  ssize_t n;
  while ((n = read(reader, buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  close(reader);
  struct stat st;
  ASSERT_EQ(lstat(pipe.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  Svg fromPipe(received);
  EXPECT_EQ(fromPipe.Of("joint").size(), 7u);

  const std::string real = std::string(dir) + "/real.svg", link = std::string(dir) + "/link.svg";
  {
    FILE* f = std::fopen(real.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("old", f);
    std::fclose(f);
  }
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  ASSERT_EQ(symlink("real.svg", link.c_str()), 0);
  const ToolRun viaLink = Render({Example("walk.dae"), "-o", link});
  EXPECT_EQ(viaLink.exit, 0) << viaLink.err;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  Svg fromLink(ReadFile(real));
  EXPECT_EQ(fromLink.Of("joint").size(), 7u);

  for (const std::string& p : {pipe, link, real}) std::remove(p.c_str());
  EXPECT_EQ(rmdir(dir), 0);  // nothing else was left in the directory
}

// Every layout of links is written through to the file at the end of the chain (created when
// the chain dangles), and a link that leads nowhere fails without changing anything.
TEST(RenderOutput, ChainsRelativeAndDanglingLinksAreWrittenThrough) {
  const std::string plain = TempPath(".svg");
  ASSERT_EQ(Render({Example("walk.dae"), "-o", plain}).exit, 0);
  const std::string expected = ReadFile(plain);
  std::remove(plain.c_str());
  ASSERT_EQ(Svg(expected).Of("joint").size(), 7u);
  for (const kepmo_test::LinkLayout& layout : kepmo_test::LinkLayouts()) {
    SCOPED_TRACE(layout.name);
    kepmo_test::LinkScene links(layout, "old", 0640);
    ASSERT_TRUE(links.Built());
    const ToolRun run = Render({Example("walk.dae"), "-o", links.Given()});
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(ReadFile(links.Target()), expected);
    EXPECT_EQ(links.Problems(), std::vector<std::string>{});
    struct stat st;
    ASSERT_EQ(stat(links.Target().c_str(), &st), 0);
    if (layout.targetExists) {
      EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
  }
  const kepmo_test::LinkLayout loop = {"two links to each other", {"d"}, {{"d/out", "other"}, {"d/other", "out"}},
                                       "d/out", "d/out", false};
  kepmo_test::LinkScene links(loop, "", 0644);
  ASSERT_TRUE(links.Built());
  const ToolRun run = Render({Example("walk.dae"), "-o", links.Given()});
  EXPECT_EQ(run.exit, 1);
  EXPECT_NE(run.err.find("cannot write " + links.Given()), std::string::npos) << run.err;
  EXPECT_EQ(links.Problems(false), std::vector<std::string>{});

  // A descriptor's entry in /proc is a link whose text ("pipe:[...]") names no file: the pipe
  // is reached through the link, and written in place.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const std::string entry = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(ends[1]);
  const ToolRun viaProc = Render({Example("walk.dae"), "-o", entry});
  close(ends[1]);
  EXPECT_EQ(viaProc.exit, 0) << viaProc.err;
  std::string received;
  char buf[4096];
  ssize_t n;
  while ((n = read(ends[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  close(ends[0]);
  EXPECT_EQ(received, expected);
}

}  // namespace
