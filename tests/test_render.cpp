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
      // The import options, read by the parser every command shares.
      {walk, "-o", out, "--extended=yes"},
      {walk, "-o", out, "--max-memory", "lots"},
      {walk, "-o", out, "--dof"},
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

// ---- Deformed meshes and animations ---------------------------------------------------------

namespace {

// The elements of class `cls` under `node`, in document order.
std::vector<KEPIDOMNode_var> Under(Svg& svg, const KEPIDOMNode_var& node, const std::string& cls) {
  std::vector<KEPIDOMNode_var> found;
  std::function<void(const KEPIDOMNode_var&)> walk = [&](const KEPIDOMNode_var& n) {
    KEPIDOMNodeList_var children = n->GetChildNodes();
    for (int i = 0; !children.IsNull() && i < children->GetLength(); ++i) {
      KEPIDOMNode_var child = children->Item(i);
      if (child->GetNodeType() != KEP_DOM_ELEMENT_NODE) continue;
      if (svg.Attr(child, "class") == cls) found.push_back(child);
      walk(child);
    }
  };
  walk(node);
  return found;
}

std::vector<PagePoint> DotsUnder(Svg& svg, const KEPIDOMNode_var& node) {
  std::vector<PagePoint> dots;
  for (const KEPIDOMNode_var& e : Under(svg, node, "joint")) dots.push_back({svg.Number(e, "cx"), svg.Number(e, "cy")});
  return dots;
}

// The corners of a mesh path ("M x y L x y L x y Z ..."), in order.
std::vector<PagePoint> PathCorners(const std::string& d) {
  std::vector<PagePoint> corners;
  for (size_t i = 0; i < d.size();) {
    if (d[i] == 'Z') {
      ++i;
      continue;
    }
    EXPECT_TRUE(d[i] == 'M' || d[i] == 'L') << d;
    if (d[i] != 'M' && d[i] != 'L') break;
    char* end = nullptr;
    const double x = std::strtod(d.c_str() + i + 1, &end);
    const double y = std::strtod(end, &end);
    corners.push_back({x, y});
    i = static_cast<size_t>(end - d.c_str());
  }
  return corners;
}

// The host's own posing: each joint's world transformation in frame `frame`.
std::vector<KEPCDSTransformation> HostWorlds(const std::string& path, int frame) {
  kepmo_test::Host host;
  std::vector<KEPCDSTransformation> worlds;
  KEPMOColladaParser* parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
  EXPECT_EQ(parser->Parse(path.c_str(), "doc"), 0);
  if (KEPMOBasicMotion* motion = parser->GetMotionFromFileId("doc")) {
    KEPMOSkeleton* skeleton = host.factory.CreateSkeleton(motion->GetSkeletonDescription(), nullptr);
    motion->SetCurrentFrame(frame);
    motion->ApplyToSkeleton(skeleton);
    for (int j = 0; j < skeleton->GetNbJoints(); ++j) {
      KEPCDSTransformation t;
      skeleton->GetJointByIndex(j)->GetMOSkeletonJointImpl()->GetAbsoluteTransformation(t);
      worlds.push_back(t);
    }
    host.factory.Release(skeleton);
  }
  KEPMOColladaParser::RemoveInstance(host.allocator, parser);
  host.ExpectNothingLeft();
  return worlds;
}

// examples/character.dae as its skin controller gives it: the ribbon's six positions (x, y; z
// is 0), the joints each is bound to with their weights, and the joints' bind-pose heights
// (inverse bind matrices translating by 0, -1, -2; identity bind shape).
struct CharacterPosition {
  double x, y;
  std::vector<std::pair<int, double>> influences;
};
const CharacterPosition kRibbon[6] = {
    {-0.25, 0, {{0, 1.0}}},
    {0.25, 0, {{0, 1.0}}},
    {-0.25, 1, {{0, 0.5}, {1, 0.5}}},
    {0.25, 1, {{0, 0.5}, {1, 0.5}}},
    {-0.25, 2, {{1, 0.3}, {2, 0.7}}},
    {0.25, 2, {{1, 0.3}, {2, 0.7}}},
};
const double kBindHeight[3] = {0, 1, 2};
// The ribbon's triangles as its <p> lists them: the corners of the path, in order.
const int kRibbonCorners[12] = {0, 1, 3, 0, 3, 2, 2, 3, 5, 2, 5, 4};

// Where linear blend skinning puts position p, given the joints' world transformations.
KEPCDS3Vector SkinnedRibbon(const CharacterPosition& p, const std::vector<KEPCDSTransformation>& worlds) {
  KEPCDS3Vector sum;
  for (const auto& influence : p.influences) {
    const KEPCDS3Vector local(p.x, p.y - kBindHeight[influence.first], 0.0);
    const KEPCDSTransformation& w = worlds[static_cast<size_t>(influence.first)];
    const KEPCDS3Vector moved = w.GetMatrix() * local + w.GetVector();
    for (int c = 0; c < 3; ++c) sum[c] += influence.second * moved[c];
  }
  return sum;
}

}  // namespace

// Every panel draws its own mesh, deformed to its frame: each corner lies where the skin's
// weights and the host's posing of the joints put it (front view, Y up: page x is X, page up
// is Y, on the panel's scale).
TEST(RenderDeform, MeshFollowsTheSkinInEveryFrame) {
  const std::string character = Example("character.dae");
  // Read before the picture is: the host checks that no XML document is left.
  std::vector<std::vector<KEPCDSTransformation>> hostWorlds;
  for (int frame = 0; frame < 5; ++frame) hostWorlds.push_back(HostWorlds(character, frame));
  const Rendered r = RenderFile(character, {"--deform", "--frames", "0:4"});
  ASSERT_EQ(r.run.exit, 0) << r.run.err;
  Svg svg(r.text);
  EXPECT_EQ(svg.Of("panel").size(), 5u);
  // No shared mesh: one path per panel.
  for (const Svg::Element& e : svg.Of("mesh")) EXPECT_EQ(e.name, "path");
  EXPECT_NE(svg.Captions().find("deformed by the motion"), std::string::npos) << svg.Captions();
  EXPECT_EQ(svg.Captions().find("bind pose, as read"), std::string::npos) << svg.Captions();
  // One scale for all panels, from frame 0's Base and Tip, 2 apart.
  const std::vector<PagePoint> rest = Dots(svg, 0);
  ASSERT_EQ(rest.size(), 3u);
  const double scale = (rest[0].y - rest[2].y) / 2.0;
  ASSERT_GT(scale, 10.0);
  bool moved = false;
  for (int frame = 0; frame < 5; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    const std::vector<Svg::Element> paths = svg.Of("mesh", frame);
    ASSERT_EQ(paths.size(), 1u);
    const std::vector<PagePoint> corners = PathCorners(svg.Attr(paths[0].node, "d"));
    ASSERT_EQ(corners.size(), 12u);
    const PagePoint base = Dots(svg, frame)[0];
    const std::vector<KEPCDSTransformation>& worlds = hostWorlds[static_cast<size_t>(frame)];
    ASSERT_EQ(worlds.size(), 3u);
    const KEPCDS3Vector baseWorld = worlds[0].GetVector();
    for (size_t k = 0; k < corners.size(); ++k) {
      const CharacterPosition& p = kRibbon[kRibbonCorners[k]];
      const KEPCDS3Vector expected = SkinnedRibbon(p, worlds);
      EXPECT_NEAR((corners[k].x - base.x) / scale, expected[0] - baseWorld[0], 0.01) << "corner " << k;
      EXPECT_NEAR((base.y - corners[k].y) / scale, expected[1] - baseWorld[1], 0.01) << "corner " << k;
      moved = moved || std::fabs(expected[0] - p.x) > 0.05;
    }
  }
  EXPECT_TRUE(moved) << "no frame bends the ribbon: the check shows nothing";
}

TEST(RenderDeform, FrameZeroIsTheBindPoseAndDocumentsWithoutSkinsSaySo) {
  // Frame 0 of character.dae is the pose the skin was bound in: the deformed mesh is the mesh
  // as read.
  const Rendered bind = RenderFile(Example("character.dae"), {"--mesh"});
  const Rendered deformed = RenderFile(Example("character.dae"), {"--deform"});
  ASSERT_EQ(bind.run.exit, 0) << bind.run.err;
  ASSERT_EQ(deformed.run.exit, 0) << deformed.run.err;
  Svg a(bind.text), b(deformed.text);
  std::vector<Svg::Element> pa, pb;
  for (const Svg::Element& e : a.Of("mesh"))
    if (e.name == "path") pa.push_back(e);
  pb = b.Of("mesh");
  ASSERT_EQ(pa.size(), 1u);
  ASSERT_EQ(pb.size(), 1u);
  EXPECT_EQ(a.Attr(pa[0].node, "d"), b.Attr(pb[0].node, "d"));

  const Rendered none = RenderFile(Example("walk.dae"), {"--deform"});
  ASSERT_EQ(none.run.exit, 0) << none.run.err;
  Svg noMesh(none.text);
  EXPECT_EQ(noMesh.Of("mesh").size(), 0u);
  EXPECT_NE(noMesh.Captions().find("no mesh"), std::string::npos) << noMesh.Captions();
}

// One picture plays the motion: a group per frame, each visible for its own share of one loop
// of frames / fps seconds, with its frame number; every group draws its frame's posture on one
// scale, so its dots are the host's world positions mapped by one scale and offset.
TEST(RenderAnimate, EveryFrameIsShownInTurnAtTheFrameRate) {
  const std::string walk = Example("walk.dae");
  std::vector<std::vector<KEPCDS3Vector>> hostPositions;
  for (int k = 0; k < 8; ++k) hostPositions.push_back(HostPositions(walk, k));
  const Rendered r = RenderFile(walk, {"--animate", "--view", "side"});
  ASSERT_EQ(r.run.exit, 0) << r.run.err;
  EXPECT_EQ(r.text.find("<script"), std::string::npos);
  Svg svg(r.text);
  EXPECT_EQ(svg.Of("panel").size(), 1u);
  const std::vector<Svg::Element> frames = svg.Of("frame");
  ASSERT_EQ(frames.size(), 8u);
  EXPECT_NE(svg.Captions().find("8 frames at 24 frames per second"), std::string::npos) << svg.Captions();
  double scale = 0, offsetX = 0, offsetY = 0;
  for (int k = 0; k < 8; ++k) {
    SCOPED_TRACE("frame " + std::to_string(k));
    const KEPIDOMNode_var& group = frames[static_cast<size_t>(k)].node;
    EXPECT_EQ(svg.Attr(group, "data-frame"), std::to_string(k));
    EXPECT_EQ(svg.Attr(group, "visibility"), k == 0 ? "visible" : "hidden");
    const std::vector<KEPIDOMNode_var> label = Under(svg, group, "frame-label");
    ASSERT_EQ(label.size(), 1u);
    EXPECT_EQ(svg.Text(label[0]), "frame " + std::to_string(k));

    // Visible from k/8 to (k+1)/8 of a loop of 8/24 s, for ever.
    KEPIDOMNodeList_var children = group->GetChildNodes();
    KEPIDOMNode_var animate;
    for (int i = 0; i < children->GetLength(); ++i)
      if (children->Item(i)->GetNodeName().Std() == "animate") animate = children->Item(i);
    ASSERT_FALSE(animate.IsNull());
    EXPECT_EQ(svg.Attr(animate, "attributeName"), "visibility");
    EXPECT_EQ(svg.Attr(animate, "calcMode"), "discrete");
    EXPECT_EQ(svg.Attr(animate, "repeatCount"), "indefinite");
    const std::string dur = svg.Attr(animate, "dur");
    ASSERT_FALSE(dur.empty());
    EXPECT_EQ(dur.back(), 's');
    EXPECT_NEAR(std::strtod(dur.c_str(), nullptr), 8.0 / 24.0, 1e-9);
    std::vector<double> keyTimes;
    const std::string keys = svg.Attr(animate, "keyTimes");
    for (const char* p = keys.c_str(); *p;) {
      char* end = nullptr;
      keyTimes.push_back(std::strtod(p, &end));
      p = *end == ';' ? end + 1 : end;
    }
    const std::string values = svg.Attr(animate, "values");
    if (k == 0) {
      EXPECT_EQ(values, "visible;hidden");
      ASSERT_EQ(keyTimes.size(), 2u);
      EXPECT_NEAR(keyTimes[1], 1 / 8.0, 1e-9);
    } else if (k == 7) {
      EXPECT_EQ(values, "hidden;visible");
      ASSERT_EQ(keyTimes.size(), 2u);
      EXPECT_NEAR(keyTimes[1], 7 / 8.0, 1e-9);
    } else {
      EXPECT_EQ(values, "hidden;visible;hidden");
      ASSERT_EQ(keyTimes.size(), 3u);
      EXPECT_NEAR(keyTimes[1], k / 8.0, 1e-9);
      EXPECT_NEAR(keyTimes[2], (k + 1) / 8.0, 1e-9);
    }
    EXPECT_EQ(keyTimes[0], 0.0);

    // Side view of a Z-up figure: page right is -Y, page up +Z.
    const std::vector<PagePoint> dots = DotsUnder(svg, group);
    const std::vector<KEPCDS3Vector>& world = hostPositions[static_cast<size_t>(k)];
    ASSERT_EQ(dots.size(), 7u);
    ASSERT_EQ(world.size(), 7u);
    if (k == 0) {
      scale = (dots[0].y - dots[2].y) / (world[2].Z() - world[0].Z());
      ASSERT_GT(scale, 0.0);
      offsetX = dots[0].x + world[0].Y() * scale;
      offsetY = dots[0].y + world[0].Z() * scale;
    }
    for (size_t j = 0; j < 7; ++j) {
      EXPECT_NEAR(dots[j].x, offsetX - world[j].Y() * scale, 0.02) << "joint " << j;
      EXPECT_NEAR(dots[j].y, offsetY - world[j].Z() * scale, 0.02) << "joint " << j;
    }
  }
}

// A long motion keeps its length: 300 of its frames are drawn, each from its own time until the
// next drawn frame's. A document without a frame rate plays at 30 frames per second.
TEST(RenderAnimate, LongMotionsAreSampledAndKeepTheirLength) {
  const std::string doc = WriteTempFile(AnimatedDoc(700));
  const Rendered r = RenderFile(doc, {"--animate"});
  ASSERT_EQ(r.run.exit, 0) << r.run.err;
  Svg svg(r.text);
  const std::vector<Svg::Element> frames = svg.Of("frame");
  ASSERT_EQ(frames.size(), 300u);
  EXPECT_NE(svg.Captions().find("300 of 700 frames drawn"), std::string::npos) << svg.Captions();
  EXPECT_NE(svg.Captions().find("no frame rate"), std::string::npos) << svg.Captions();
  std::vector<int> drawn;
  for (const Svg::Element& f : frames) drawn.push_back(std::atoi(svg.Attr(f.node, "data-frame").c_str()));
  EXPECT_EQ(drawn.front(), 0);
  EXPECT_EQ(drawn.back(), 699);
  const double firstX = DotsUnder(svg, frames[0].node)[0].x;
  const double step = (DotsUnder(svg, frames.back().node)[0].x - firstX) / 699.0;
  ASSERT_GT(step, 0.0);
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE("drawn frame " + std::to_string(drawn[i]));
    if (i > 0) {
      EXPECT_GT(drawn[i], drawn[i - 1]);
    }
    // The joint moves one unit along X per frame.
    EXPECT_NEAR(DotsUnder(svg, frames[i].node)[0].x - firstX, step * drawn[i], 0.02);
    if (i == 0 || i + 1 == frames.size()) continue;
    KEPIDOMNodeList_var children = frames[i].node->GetChildNodes();
    KEPIDOMNode_var animate;
    for (int c = 0; c < children->GetLength(); ++c)
      if (children->Item(c)->GetNodeName().Std() == "animate") animate = children->Item(c);
    ASSERT_FALSE(animate.IsNull());
    EXPECT_NEAR(std::strtod(svg.Attr(animate, "dur").c_str(), nullptr), 700 / 30.0, 1e-9);
    const std::string keys = svg.Attr(animate, "keyTimes");
    double zero = 0, begin = 0, end = 0;
    ASSERT_EQ(std::sscanf(keys.c_str(), "%lf;%lf;%lf", &zero, &begin, &end), 3) << keys;
    EXPECT_NEAR(begin, drawn[i] / 700.0, 1e-9);
    EXPECT_NEAR(end, drawn[i + 1] / 700.0, 1e-9);
  }
}

TEST(RenderAnimate, MeshesMoveWithDeformAndStayInTheBindPoseWithout) {
  const std::string character = Example("character.dae");
  const Rendered deformed = RenderFile(character, {"--animate", "--deform"});
  ASSERT_EQ(deformed.run.exit, 0) << deformed.run.err;
  Svg moving(deformed.text);
  const std::vector<Svg::Element> frames = moving.Of("frame");
  ASSERT_EQ(frames.size(), 5u);
  std::vector<std::string> paths;
  for (const Svg::Element& f : frames) {
    const std::vector<KEPIDOMNode_var> mesh = Under(moving, f.node, "mesh");
    ASSERT_EQ(mesh.size(), 1u);
    paths.push_back(moving.Attr(mesh[0], "d"));
  }
  // The ribbon bends and straightens again: frames 0 and 4 alike, frame 2 otherwise.
  EXPECT_EQ(paths[0], paths[4]);
  EXPECT_NE(paths[0], paths[2]);
  EXPECT_NE(moving.Captions().find("12 frames per second"), std::string::npos) << moving.Captions();

  const Rendered bind = RenderFile(character, {"--animate", "--mesh", "--frames", "1:3"});
  ASSERT_EQ(bind.run.exit, 0) << bind.run.err;
  Svg still(bind.text);
  const std::vector<Svg::Element> stillFrames = still.Of("frame");
  ASSERT_EQ(stillFrames.size(), 3u);
  EXPECT_EQ(still.Attr(stillFrames[0].node, "data-frame"), "1");
  size_t drawnPaths = 0;
  for (const Svg::Element& e : still.Of("mesh")) drawnPaths += e.name == "path";
  EXPECT_EQ(drawnPaths, 1u);  // once, in the definitions
  for (const Svg::Element& f : stillFrames) EXPECT_EQ(Under(still, f.node, "mesh").size(), 1u);  // its <use>
  EXPECT_NE(still.Captions().find("3 frames at 12 frames per second"), std::string::npos) << still.Captions();
}

TEST(RenderAnimate, UsageErrorsExitTwo) {
  const std::string walk = Example("walk.dae");
  const std::string out = TempPath(".svg");
  const std::vector<std::vector<std::string>> cases = {
      {walk, "-o", out, "--animate", "--frame", "2"},
      {walk, "-o", out, "--animate=yes"},
      {walk, "-o", out, "--deform=1"},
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
