// Small documents made against the extended import's costs: each holds little (under 1 MB at
// its default size) but asks an import that works per frame, per channel, per root or per
// subtree pair for far more. Generated, not stored: the tests (test_extended_hostile.cpp) and
// the benchmark's generator (bench/generate.cpp, --hostile NAME) make them here.
//
// Header only, standard C++17 only.
#ifndef KEPMO_TESTS_HOSTILE_DOCUMENTS_H
#define KEPMO_TESTS_HOSTILE_DOCUMENTS_H

#include <cstdio>
#include <string>
#include <vector>

namespace kepmo_hostile {

inline std::string Document(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" version=\"1.4.1\">\n" +
         body + "\n</COLLADA>\n";
}

inline std::string Scene(const std::string& nodes) {
  return "<library_visual_scenes><visual_scene id=\"S\">" + nodes +
         "</visual_scene></library_visual_scenes><scene><instance_visual_scene url=\"#S\"/></scene>";
}

// A source of `count` entries of `stride` numbers.
inline std::string FloatSource(const std::string& id, const std::string& numbers, int count, int stride = 1) {
  return "<source id=\"" + id + "\"><float_array id=\"" + id + "-a\" count=\"" + std::to_string(count * stride) +
         "\">" + numbers + "</float_array><technique_common><accessor source=\"#" + id + "-a\" count=\"" +
         std::to_string(count) + "\" stride=\"" + std::to_string(stride) + "\"/></technique_common></source>";
}

inline std::string Sampler(const std::string& id, const std::string& input, const std::string& output) {
  return "<sampler id=\"" + id + "\"><input semantic=\"INPUT\" source=\"#" + input +
         "\"/><input semantic=\"OUTPUT\" source=\"#" + output + "\"/></sampler>";
}

inline std::string Channel(const std::string& sampler, const std::string& target) {
  return "<channel source=\"#" + sampler + "\" target=\"" + target + "\"/>";
}

// Whole numbers 0, 1, 2, ... (count of them), each taken modulo `modulo` (0: not).
inline std::string Counting(int count, int modulo = 0) {
  std::string s;
  for (int i = 0; i < count; ++i) {
    if (i) s += ' ';
    s += std::to_string(modulo > 0 ? i % modulo : i);
  }
  return s;
}

// Short ids: n0, n1, ... in base 36.
inline std::string ShortId(const char* prefix, int i) {
  std::string digits;
  do {
    const int d = i % 36;
    digits.insert(digits.begin(), static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10));
    i /= 36;
  } while (i > 0);
  return prefix + digits;
}

// The parameters of the documents: the defaults are the sizes of the table in README; the tests
// also make smaller ones.
struct Sizes {
  double longSpan = 33333.0;  // seconds of the long channel's keys (about a million frames at 30)
  int translateSteps = 500;   // steps on the joint
  int emptyNodes = 3000;      // plain nodes beside the joint
  int channels = 1500;        // channels reading the long sampler
  int sharedKeys = 50000;     // keys of the sampler every channel shares
  int sharedNodes = 50000;    // plain nodes beside the animated chain
  int bigKeys = 60000;        // keys of the one sampler many channels read
  int bigChannels = 3000;     // channels reading it (one per translate step of the joint)
  int roots = 4000;           // skeleton elements of the controller instance
  int sidNodes = 4000;        // plain nodes of one sid beside the skeleton
  int sidNames = 1000;        // the skin's names of that sid
  int chainNodes = 40000;     // nodes of the subtree and its copy
  int chainDepth = 1500;      // the depth of its chain
  int plainDepth = 2500;      // levels of plain nodes beside the joint
};

// The same shapes within 64 KiB, the longest input the fuzzer makes (scripts/fuzz), and the
// long motions at 100,000 frames, within the fuzz target's resample limit.
inline Sizes FuzzSizes() {
  Sizes z;
  z.longSpan = 3333;
  z.emptyNodes = 2000;
  z.channels = 1000;
  z.sharedKeys = 5000;
  z.sharedNodes = 2000;
  z.bigKeys = 3000;
  z.bigChannels = 400;
  z.roots = 600;
  z.sidNodes = 300;
  z.sidNames = 150;
  z.chainNodes = 3000;
  z.chainDepth = 1000;
  return z;
}

// One joint J with `steps` translate steps t0 ... (J/t0 driven by keys at 0 and `span` s, J/t1
// by keys at 0 and 1 s, so the motion is sampled at 30 per second over the whole span), and
// `extraChannels` more channels reading the long sampler, on the steps in turn (t0, t1, t2, ...
// t0, ...), and `emptyNodes` plain nodes beside the joint.
inline std::string LongMotion(const Sizes& z, int emptyNodes, int extraChannels) {
  std::string joint = "<node id=\"J\" sid=\"J\" type=\"JOINT\">";
  for (int i = 0; i < z.translateSteps; ++i) joint += "<translate sid=\"t" + std::to_string(i) + "\">0 0 0</translate>";
  joint += "</node>";
  std::string nodes = joint;
  for (int i = 0; i < emptyNodes; ++i) nodes += "<node id=\"" + ShortId("e", i) + "\"/>";
  char span[32];
  std::snprintf(span, sizeof span, "%.17g", z.longSpan);
  std::string animation = "<library_animations><animation id=\"A\">" + FloatSource("lt", std::string("0 ") + span, 2) +
                          FloatSource("lv", "0 0 0 1 2 3", 2, 3) + FloatSource("st", "0 1", 2) +
                          FloatSource("sv", "0 0 0 0 1 0", 2, 3) + Sampler("long", "lt", "lv") +
                          Sampler("short", "st", "sv") + Channel("long", "J/t0") + Channel("short", "J/t1");
  for (int c = 0; c < extraChannels; ++c)
    animation += Channel("long", "J/t" + std::to_string(c % z.translateSteps));
  animation += "</animation></library_animations>";
  return Document(animation + Scene(nodes));
}

// Keys shared by every channel: a chain of ten nodes above the joint, each animated (so each
// becomes a joint, as the animated parent of one), and
// `sharedNodes` plain nodes beside it, the joint's translate and every node of the chain on one
// sampler of `sharedKeys` keys.
inline std::string SharedKeys(const Sizes& z) {
  std::string chainOpen, chainClose;
  std::string channels;
  for (int i = 0; i < 10; ++i) {
    chainOpen += "<node id=\"c" + std::to_string(i) + "\"><translate sid=\"t\">0 0 0</translate>";
    chainClose += "</node>";
    channels += Channel("s", "c" + std::to_string(i) + "/t.X");
  }
  channels += Channel("s", "J/t.X");
  std::string nodes = chainOpen + "<node id=\"J\" sid=\"J\" type=\"JOINT\"><translate sid=\"t\">0 0 0</translate></node>" +
                      chainClose;
  for (int i = 0; i < z.sharedNodes; ++i) nodes += "<node/>";
  const std::string times = Counting(z.sharedKeys);
  const std::string values = Counting(z.sharedKeys, 10);
  return Document("<library_animations><animation id=\"A\">" + FloatSource("t", times, z.sharedKeys) +
                  FloatSource("v", values, z.sharedKeys) + Sampler("s", "t", "v") + channels +
                  "</animation></library_animations>" + Scene(nodes));
}

// One sampler of `bigKeys` keys read by `bigChannels` channels, one on each translate step of
// the one joint.
inline std::string BigSampler(const Sizes& z) {
  std::string joint = "<node id=\"J\" sid=\"J\" type=\"JOINT\">";
  std::string channels;
  for (int i = 0; i < z.bigChannels; ++i) {
    joint += "<translate sid=\"t" + std::to_string(i) + "\">0 0 0</translate>";
    channels += Channel("s", "J/t" + std::to_string(i) + ".X");
  }
  joint += "</node>";
  return Document("<library_animations><animation id=\"A\">" +
                  FloatSource("t", Counting(z.bigKeys), z.bigKeys) +
                  FloatSource("v", Counting(z.bigKeys, 10), z.bigKeys) + Sampler("s", "t", "v") + channels +
                  "</animation></library_animations>" + Scene(joint));
}

// A skin whose controller instance names `roots` skeleton roots: R and each of the
// `roots / 2` joints under it (twice). Its joints are R, those joints, and `sidNames` more names
// "x", the sid of `sidNodes` plain nodes beside the skeleton (the first of them becomes the
// joint): a name looked up under every root, for every node of its sid, would cost names x
// roots x nodes.
inline std::string ManyRoots(const Sizes& z) {
  const int joints = z.roots / 2;
  std::string nodes = "<node id=\"R\" sid=\"R\" type=\"JOINT\">";
  std::string names = "R", binds = "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1";
  for (int i = 0; i < joints; ++i) {
    const std::string id = ShortId("j", i);
    nodes += "<node id=\"" + id + "\" sid=\"" + id + "\" type=\"JOINT\"/>";
    names += " " + id;
    binds += " 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1";
  }
  nodes += "</node>";
  for (int i = 0; i < z.sidNodes; ++i) nodes += "<node sid=\"x\"/>";
  for (int i = 0; i < z.sidNames; ++i) {
    names += " x";
    binds += " 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1";
  }
  const int nameCount = 1 + joints + z.sidNames;
  std::string skeletons = "<skeleton>#R</skeleton>";
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < joints; ++i) skeletons += "<skeleton>#" + ShortId("j", i) + "</skeleton>";
  nodes += "<node id=\"body\"><instance_controller url=\"#skin\">" + skeletons + "</instance_controller></node>";
  const std::string geometry =
      "<library_geometries><geometry id=\"mesh\"><mesh>" + FloatSource("p", "0 0 0 1 0 0 0 1 0", 3, 3) +
      "<vertices id=\"v\"><input semantic=\"POSITION\" source=\"#p\"/></vertices>"
      "<triangles count=\"1\"><input semantic=\"VERTEX\" source=\"#v\" offset=\"0\"/><p>0 1 2</p></triangles>"
      "</mesh></geometry></library_geometries>";
  const std::string controller =
      "<library_controllers><controller id=\"skin\"><skin source=\"#mesh\">"
      "<bind_shape_matrix>1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1</bind_shape_matrix>"
      "<source id=\"jn\"><Name_array id=\"jn-a\" count=\"" +
      std::to_string(nameCount) + "\">" + names +
      "</Name_array><technique_common><accessor source=\"#jn-a\" count=\"" + std::to_string(nameCount) +
      "\" stride=\"1\"/></technique_common></source>" + FloatSource("ib", binds, nameCount, 16) +
      FloatSource("w", "1", 1) +
      "<joints><input semantic=\"JOINT\" source=\"#jn\"/><input semantic=\"INV_BIND_MATRIX\" source=\"#ib\"/></joints>"
      "<vertex_weights count=\"3\"><input semantic=\"JOINT\" source=\"#jn\" offset=\"0\"/>"
      "<input semantic=\"WEIGHT\" source=\"#w\" offset=\"1\"/><vcount>1 1 1</vcount><v>0 0 1 0 2 0</v>"
      "</vertex_weights></skin></controller></library_controllers>";
  return Document(geometry + controller + Scene(nodes));
}

// A subtree of `chainNodes / 2` nodes, a chain of `chainDepth` plain nodes with a fan of leaves
// at its end, the last of them a joint, written a second time (ids and all, as Blender repeats
// an armature) but for that last leaf, whose id differs. Comparing each node of the copy's
// chain with its whole subtree would cost depth x nodes.
inline std::string NearCopy(const Sizes& z) {
  const int fan = z.chainNodes / 2 - z.chainDepth;
  auto subtree = [&](const std::string& leaf) {
    std::string open, close;
    for (int i = 0; i < z.chainDepth; ++i) {
      open += "<node id=\"" + ShortId("n", i) + "\">";
      close += "</node>";
    }
    std::string leaves;
    for (int i = 0; i + 1 < fan; ++i) leaves += "<node id=\"" + ShortId("f", i) + "\"/>";
    return open + leaves + "<node id=\"" + leaf + "\" type=\"JOINT\"/>" + close;
  };
  return Document(Scene(subtree("L") + subtree("M")));
}

// Numbers that multiply past the range of double: `rotate` of 1e308 degrees on a joint (which
// reads: the angle is divided by 180 before it is multiplied by pi), and, when `scales`, two
// nested scales of 1e300 (a plain node and the joint under it, with a child joint).
inline std::string HugeNumbers(bool scales) {
  if (!scales)
    return Document(Scene("<node id=\"J\" type=\"JOINT\"><rotate>0 0 1 1e308</rotate>"
                          "<node id=\"K\" type=\"JOINT\"><translate>1 0 0</translate></node></node>"));
  return Document(Scene("<node id=\"P\"><scale>1e300 1e300 1e300</scale>"
                        "<node id=\"J\" type=\"JOINT\"><scale>1e300 1e300 1e300</scale>"
                        "<node id=\"K\" type=\"JOINT\"><translate>1 0 0</translate></node></node></node>"));
}

// A joint beside a chain of `plainDepth` plain nodes.
inline std::string DeepPlainNodes(const Sizes& z) {
  std::string open, close;
  for (int i = 0; i < z.plainDepth; ++i) {
    open += "<node id=\"" + ShortId("p", i) + "\">";
    close += "</node>";
  }
  return Document(Scene("<node id=\"J\" type=\"JOINT\"/>" + open + close));
}

// The documents of the table, by name, at the given sizes.
struct Named {
  const char* name;
  const char* what;
};
inline const std::vector<Named>& Names() {
  static const std::vector<Named> names = {
      {"long-steps", "a million sampled frames of one joint with 500 translate steps"},
      {"long-empty", "the same beside 3,000 empty nodes"},
      {"long-channels", "the same with 1,500 channels reading the long sampler"},
      {"shared-keys", "50,000 keys shared by every channel beside 50,000 nodes"},
      {"big-sampler", "one sampler of 60,000 keys read by 3,000 channels"},
      {"many-roots", "a skin instantiated with 4,000 skeleton roots"},
      {"near-copy", "a subtree of 20,000 nodes repeated but for its last leaf"},
      {"huge-rotate", "rotate of 1e308 degrees"},
      {"huge-scales", "two nested scales of 1e300"},
      {"deep-plain", "a joint beside a 2,500-deep chain of plain nodes"},
  };
  return names;
}

inline bool Make(const std::string& name, const Sizes& z, std::string& text) {
  if (name == "long-steps") text = LongMotion(z, 0, 0);
  else if (name == "long-empty") text = LongMotion(z, z.emptyNodes, 0);
  else if (name == "long-channels") text = LongMotion(z, 0, z.channels);
  else if (name == "shared-keys") text = SharedKeys(z);
  else if (name == "big-sampler") text = BigSampler(z);
  else if (name == "many-roots") text = ManyRoots(z);
  else if (name == "near-copy") text = NearCopy(z);
  else if (name == "huge-rotate") text = HugeNumbers(false);
  else if (name == "huge-scales") text = HugeNumbers(true);
  else if (name == "deep-plain") text = DeepPlainNodes(z);
  else return false;
  return true;
}

}  // namespace kepmo_hostile

#endif
