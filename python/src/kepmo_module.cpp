// _kepmo: the compiled half of the Python package `kepmo` (python/kepmo/ is the other half).
//
// It drives the exported classes as a host does, through the project's host layer, and gathers
// each document's results with the tool's own code (GatherDocument, InspectSkeleton,
// SkinDeformer, ComposeJointWorlds), so that a script, the tool's report and a C++ host agree to
// the last bit. Every number is copied into a NumPy array that Python owns before the call
// returns; nothing handed to Python points into a parser. The GIL is released while a document is
// read or written, and every argument that reaches this file is checked (shape, range, type)
// before the host layer sees it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "KEPHostMemory.h"
#include "KEPMOColladaFailurePoints.h"
#include "KEPMOColladaParser.h"
#include "KEPMOColladaWriter.h"
#include "KEPMOToolCapture.h"
#include "KEPMOToolPose.h"
#include "KEPMOToolReport.h"

namespace py = pybind11;
using namespace kepmo_tool;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The module prints its console lines on the process's standard output; a read that catches
// them sends file descriptor 1 to a file meanwhile, so those reads take turns.
std::mutex& ConsoleLock() {
  static std::mutex lock;
  return lock;
}

// Text from the module as Python text; bytes that are not UTF-8 become U+FFFD.
py::str Text(const std::string& s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

py::list TextList(const std::vector<std::string>& lines) {
  py::list out;
  for (const std::string& line : lines) out.append(Text(line));
  return out;
}

// Flushes Python's own sys.stdout, so that what a script printed before a captured read is not
// taken for the module's console lines.
void FlushPythonStdout() {
  py::object out = py::module_::import("sys").attr("stdout");
  if (!out.is_none() && py::hasattr(out, "flush")) out.attr("flush")();
}

template <class T>
py::array_t<T> NewArray(std::vector<py::ssize_t> shape) {
  return py::array_t<T>(shape);
}

static_assert(sizeof(Matrix) == 16 * sizeof(double), "a matrix is 16 doubles, without padding");

// ---- What the hosts left behind ------------------------------------------------------------

// Summed over every host this module made and destroyed (a parser's, a rig's): storage and
// motion objects that were not given back, and frees or releases of what was not live. All
// zero unless something leaked or was released twice; the tests check it.
struct Ledger {
  std::atomic<long long> blocks{0}, badFrees{0}, objects{0}, badReleases{0};
};
Ledger& LeftBehind() {
  static Ledger ledger;
  return ledger;
}
void Account(const KEPMemAllocator& allocator, const KEPMOFactory& factory) {
  Ledger& l = LeftBehind();
  l.blocks += static_cast<long long>(allocator.GetLiveBlocks());
  l.badFrees += static_cast<long long>(allocator.GetBadFrees());
  l.objects += factory.GetLiveObjects();
  l.badReleases += factory.GetBadReleases();
}

// ---- Arrays filled in the host's large-block storage ----------------------------------------

// Storage for the values of one array, from the host's large blocks: on huge pages where the
// system offers them, so that a fresh array of tens of megabytes costs tens of page faults
// rather than tens of thousands. Owned here until an array adopts it.
class Storage {
 public:
  // Arrays from this size on are given whole huge pages: the tail of their last one would
  // otherwise be hundreds of small pages, each faulted in on its own as the array is filled
  // (an array is filled whole at once) and unmapped on its own when it goes. It costs at most
  // one huge page more per array, under half of it.
  static constexpr size_t kHugePage = static_cast<size_t>(2) << 20;
  static constexpr size_t kWholeHugePagesFrom = static_cast<size_t>(4) << 20;

  Storage() = default;
  // Storage for `count` values of `size` bytes, zeroed when asked.
  Storage(size_t count, size_t size, bool zeroed = false) {
    if (size != 0 && count > std::numeric_limits<size_t>::max() / size) throw std::bad_alloc();
    m_bytes = count * size;
    if (m_bytes >= kWholeHugePagesFrom && kep_host::IsLargeBlock(m_bytes) && m_bytes <= std::numeric_limits<size_t>::max() - kHugePage)
      m_bytes = (m_bytes + kHugePage - 1) / kHugePage * kHugePage;
    m_p = kep_host::AllocateLarge(m_bytes);
    if (!m_p) throw std::bad_alloc();
    // Mapped storage comes zeroed; the heap's does not.
    if (zeroed && !kep_host::IsLargeBlock(m_bytes)) std::memset(m_p, 0, m_bytes);
  }
  ~Storage() { kep_host::FreeLarge(m_p, m_bytes); }
  Storage(Storage&& o) noexcept : m_p(o.m_p), m_bytes(o.m_bytes) { o.m_p = nullptr, o.m_bytes = 0; }
  Storage& operator=(Storage&& o) noexcept {
    std::swap(m_p, o.m_p);
    std::swap(m_bytes, o.m_bytes);
    return *this;
  }
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  bool Empty() const { return m_p == nullptr; }
  template <class T>
  T* As() const {
    return static_cast<T*>(m_p);
  }

  // An array of `shape` over the values, which it then owns (with the GIL held).
  template <class T>
  py::array_t<T> Adopt(std::vector<py::ssize_t> shape) {
    // The storage is ours until the capsule holds it: a capsule that cannot be made throws
    // without calling its destructor, and an array that cannot be made drops the capsule,
    // which then frees it.
    auto owned = std::make_unique<Storage>(std::move(*this));
    py::capsule owner(owned.get(), [](void* p) { delete static_cast<Storage*>(p); });
    Storage* held = owned.release();
    return py::array_t<T>(std::move(shape), held->As<const T>(), owner);
  }

 private:
  void* m_p = nullptr;
  size_t m_bytes = 0;
};

// A motion's placements, frame-major, 16 doubles each.
struct MotionArrays {
  Storage placements;
  int frames = 0;
  int joints = 0;
};

// The arrays of one skin entry; storage that is empty stands for None.
struct SkinArrays {
  int vertices = 0, triangles = 0;
  Storage positions, normals, texcoords, corners;
  size_t mappingRows = 0, mappingTotal = 0;
  Storage mappingOffsets, mappingVertices;
  size_t weightRows = 0, weightTotal = 0;
  Storage weightOffsets, weightJoints, weightValues;
};

// The numbers of everything a document gave, copied out of the host objects by the threads of
// the host's side-by-side work: the whole motion, the clips' motions, and per skin its mesh,
// vertex mapping and weight rows. The values are those the tool's report gathers, arranged as
// the package hands them out (0-based numbers, NaN rows for a vertex without a value of a
// layer that others have). Runs without the GIL.
class ArrayFill {
 public:
  MotionArrays motion;
  std::vector<MotionArrays> clips;
  std::vector<SkinArrays> skins;

  // Each skin's mesh, vertex mapping and skin layer is let go of once copied (the document's
  // container then holds none of them; the tool's report has been gathered before): the
  // arrays filled after the meshes take the pages the meshes leave, so that a read needs
  // about the parse's memory and the meshes' arrays, not the host objects and all the arrays.
  // `beside` runs on one of the threads while the meshes are copied, before anything is let
  // go of: it may read the host objects (as the meshes' copying does, it only reads them).
  void Fill(KEPMOColladaParser& parser, const KEPUnicodeString& key, const std::function<void()>& beside) {
    KEPMOColladaParserSkin* container = parser.GetSkinFromFileId(key);
    const int entries = container ? std::max(container->GetNbSkins(), 0) : 0;
    skins.resize(static_cast<size_t>(entries));
    // The meshes, the largest host objects, first, and the vertex mappings.
    std::vector<int> meshVertices(skins.size(), -1);
    for (int i = 0; i < entries; ++i) {
      SkinArrays& out = skins[static_cast<size_t>(i)];
      if (const KEPIPolyMesh* mesh = MeshOfBody(container->GetMesh(i, 0))) {
        meshVertices[static_cast<size_t>(i)] = std::max(mesh->GetNbVertices(), 0);
        PlanMesh(*mesh, out);
      }
      if (const KEPRawCollint* mapping = container->GetVertexMapping(i))
        PlanMapping(mapping, std::max(meshVertices[static_cast<size_t>(i)], 0), out);
    }
    m_tasks.insert(m_tasks.begin(), Task{[&beside](size_t, size_t) { beside(); }, 0, 1});
    Run(m_tasks);
    for (int i = 0; i < entries; ++i)
      if (container->GetMesh(i, 0)) container->SetMesh(container->GetSkinId(i), nullptr);
    // The motions and the weight rows: each vertex's last call, then its row length (its last
    // call's influences) and, by ranges of vertices, the offsets from the range's start; then
    // every range's start, and the offsets made whole as the rows are filled. The mappings
    // are let go of beside the first of these, which does not read them.
    if (const KEPMOBasicMotion* m = parser.GetMotionFromFileId(key)) PlanMotion(*m, motion);
    clips.resize(static_cast<size_t>(std::max(parser.GetNbClips(key), 0)));
    for (size_t i = 0; i < clips.size(); ++i)
      if (const KEPMOBasicMotion* m = parser.GetClipMotion(key, static_cast<int>(i))) PlanMotion(*m, clips[i]);
    for (int i = 0; i < entries; ++i)
      if (const KEPPolySurfaceVertexSkinLayer* layer = container->GetSkinLayer(i))
        PlanLayer(*layer, meshVertices[static_cast<size_t>(i)], skins[static_cast<size_t>(i)]);
    // (First, so that the longest piece starts first.)
    m_tasks.insert(m_tasks.begin(), Task{[container, entries](size_t, size_t) {
      for (int i = 0; i < entries; ++i)
        if (container->GetVertexMapping(i)) container->SetVertexMapping(container->GetSkinId(i), nullptr);
    }, 0, 1});
    Run(m_tasks);
    for (WeightPlan& plan : m_weights) PlanRowLengths(plan);
    Run(m_tasks);
    for (WeightPlan& plan : m_weights) PlanWeightRows(plan);
    Run(m_tasks);
    m_weights.clear();
    for (int i = 0; i < entries; ++i)
      if (container->GetSkinLayer(i)) container->SetSkinLayer(container->GetSkinId(i), nullptr);
  }

 private:
  // A piece of copying: `run(begin, end)` over a range of frames, vertices or triangles.
  struct Task {
    std::function<void(size_t, size_t)> run;
    size_t begin = 0, end = 0;
  };
  struct WeightPlan {
    const KEPPolySurfaceVertexSkinLayer* layer = nullptr;
    SkinArrays* arrays = nullptr;
    Storage lastCall;             // per vertex, 1 + the index of its last call (0: none)
    std::vector<int64_t> starts;  // per range of kWeightRange vertices, its first influence
  };
  static constexpr size_t kWeightRange = 65536;

  // Ranges of about `grain` items each.
  static void Split(std::vector<Task>& tasks, size_t count, size_t grain, const std::function<void(size_t, size_t)>& run) {
    for (size_t b = 0; b < count; b += grain) tasks.push_back(Task{run, b, std::min(count, b + grain)});
  }

  static void Run(std::vector<Task>& tasks) {
    if (tasks.empty()) return;
    struct Shared {
      std::vector<Task>* tasks;
      std::atomic<size_t> next{0};
      std::mutex failed;
      std::exception_ptr error;
    } shared;
    shared.tasks = &tasks;
    const int pieces = static_cast<int>(std::min<size_t>(kep_host::SideBySideThreads(), tasks.size()));
    kep_host::RunSideBySide(pieces, [](int, void* context) {
      Shared& s = *static_cast<Shared*>(context);
      for (size_t t; (t = s.next.fetch_add(1)) < s.tasks->size();) {
        const Task& task = (*s.tasks)[t];
        try {
          task.run(task.begin, task.end);
        } catch (...) {
          std::lock_guard<std::mutex> hold(s.failed);
          if (!s.error) s.error = std::current_exception();
        }
      }
    }, &shared);
    tasks.clear();
    if (shared.error) std::rethrow_exception(shared.error);
  }

  void PlanMotion(const KEPMOBasicMotion& m, MotionArrays& out) {
    const KEPMOSkeletonDescription* description = m.GetSkeletonDescription();
    out.frames = m.GetNbFrames();
    out.joints = description ? description->GetNbJoints() : 0;
    const size_t joints = static_cast<size_t>(out.joints);
    out.placements = Storage(static_cast<size_t>(out.frames) * joints, sizeof(Matrix));
    double* placements = out.placements.As<double>();
    Split(m_tasks, static_cast<size_t>(out.frames), std::max<size_t>(1, 4096 / std::max<size_t>(joints, 1)),
          [&m, placements, joints](size_t begin, size_t end) {
            for (size_t f = begin; f < end; ++f)
              for (size_t j = 0; j < joints; ++j) {
                KEPCDSTransformation t;
                m.GetPlacement(static_cast<int>(f), static_cast<int>(j), t);
                const Matrix matrix = Compose(t);
                std::memcpy(placements + 16 * (f * joints + j), matrix.data(), sizeof(Matrix));
              }
          });
  }

  // The weight rows of a layer: a row per mesh vertex; without a mesh (`meshVertices` < 0), up
  // to the last vertex that a call names.
  void PlanLayer(const KEPPolySurfaceVertexSkinLayer& layer, int meshVertices, SkinArrays& out) {
    int vertices = meshVertices;
    if (vertices < 0) {
      vertices = 0;
      for (const KEPPolySurfaceVertexSkinLayer::Call& call : layer.GetCalls()) vertices = std::max(vertices, call.vertex);
    }
    out.weightRows = static_cast<size_t>(vertices);
    m_weights.emplace_back();
    WeightPlan& plan = m_weights.back();
    plan.layer = &layer;
    plan.arrays = &out;
    plan.lastCall = Storage(out.weightRows, sizeof(int64_t), true);
    out.weightOffsets = Storage(out.weightRows + 1, sizeof(int64_t));
    int64_t* last = plan.lastCall.As<int64_t>();
    // Which call is each vertex's last: the calls come in order, so a later one wins, by the
    // larger index where two ranges of calls name the same vertex.
    const std::vector<KEPPolySurfaceVertexSkinLayer::Call>& calls = layer.GetCalls();
    const size_t rows = out.weightRows;
    Split(m_tasks, calls.size(), 65536, [&calls, last, rows](size_t begin, size_t end) {
      for (size_t c = begin; c < end; ++c) {
        const int vertex = calls[c].vertex;
        if (vertex < 1 || static_cast<size_t>(vertex) > rows) continue;
        int64_t* slot = last + (vertex - 1);
        const int64_t mine = static_cast<int64_t>(c + 1);
        int64_t seen = __atomic_load_n(slot, __ATOMIC_RELAXED);
        while (seen < mine && !__atomic_compare_exchange_n(slot, &seen, mine, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        }
      }
    });
  }

  // Whether any vertex has a value of a layer (`at` gives null for one without).
  template <class At>
  static bool AnyVertex(int vertices, At at) {
    for (int v = 1; v <= vertices; ++v)
      if (at(v)) return true;
    return false;
  }

  void PlanMesh(const KEPIPolyMesh& mesh, SkinArrays& out) {
    out.vertices = std::max(mesh.GetNbVertices(), 0);
    out.triangles = std::max(mesh.GetNbTriangles(), 0);
    const size_t nv = static_cast<size_t>(out.vertices), nt = static_cast<size_t>(out.triangles);
    out.positions = Storage(3 * nv, sizeof(double));
    // A layer that no vertex has is None (found at the first vertex that has one, mostly).
    if (AnyVertex(out.vertices, [&mesh](int v) { return mesh.GetNormal(v); })) out.normals = Storage(3 * nv, sizeof(double));
    if (AnyVertex(out.vertices, [&mesh](int v) { return mesh.GetTexCoord(v); }))
      out.texcoords = Storage(2 * nv, sizeof(double));
    double* p = out.positions.As<double>();
    double* n = out.normals.As<double>();
    double* uv = out.texcoords.As<double>();
    Split(m_tasks, nv, 65536, [&mesh, p, n, uv](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        const int v = static_cast<int>(i + 1);
        std::copy(mesh.GetPosition(v), mesh.GetPosition(v) + 3, p + 3 * i);
        if (n) {
          const double* normal = mesh.GetNormal(v);
          if (normal)
            std::copy(normal, normal + 3, n + 3 * i);
          else
            std::fill(n + 3 * i, n + 3 * i + 3, kNaN);
        }
        if (uv) {
          const double* t = mesh.GetTexCoord(v);
          if (t)
            std::copy(t, t + 2, uv + 2 * i);
          else
            std::fill(uv + 2 * i, uv + 2 * i + 2, kNaN);
        }
      }
    });
    static_assert(sizeof(int) == sizeof(int32_t), "vertex numbers are 32-bit");
    out.corners = Storage(3 * nt, sizeof(int32_t));
    int32_t* c = out.corners.As<int32_t>();
    Split(m_tasks, nt, 131072, [&mesh, c](size_t begin, size_t end) {
      for (size_t t = begin; t < end; ++t) {
        const int* corners = mesh.GetTriangle(static_cast<int>(t + 1));
        for (size_t k = 0; k < 3; ++k) c[3 * t + k] = corners[k] - 1;
      }
    });
  }

  // Compressed rows: the vertices made from position p are vertices[offsets[p]:offsets[p+1]].
  void PlanMapping(const KEPRawCollint* mapping, int meshVertices, SkinArrays& out) {
    out.mappingRows = MappingPositions(mapping, meshVertices);
    out.mappingOffsets = Storage(out.mappingRows + 1, sizeof(int64_t));
    int64_t* o = out.mappingOffsets.As<int64_t>();
    o[0] = 0;
    for (size_t p = 0; p < out.mappingRows; ++p) o[p + 1] = o[p] + mapping[p].Size();
    out.mappingTotal = static_cast<size_t>(o[out.mappingRows]);
    out.mappingVertices = Storage(out.mappingTotal, sizeof(int32_t));
    int32_t* vertices = out.mappingVertices.As<int32_t>();
    Split(m_tasks, out.mappingRows, 65536, [mapping, o, vertices](size_t begin, size_t end) {
      for (size_t p = begin; p < end; ++p) {
        const KEPRawCollint& list = mapping[p];
        int32_t* at = vertices + o[p];
        for (int r = 1; r <= list.Size(); ++r) *at++ = list[r] - 1;
      }
    });
  }

  // The influences a call holds: those of its range that the layer has.
  static size_t Held(const KEPPolySurfaceVertexSkinLayer& layer, const KEPPolySurfaceVertexSkinLayer::Call& call) {
    const size_t stored = std::min(layer.GetJoints().size(), layer.GetWeights().size());
    if (call.count <= 0 || call.first >= stored) return 0;
    return std::min(static_cast<size_t>(call.count), stored - call.first);
  }

  // Per vertex, the influences of the layer's last call for it (as the deformation takes
  // them); vertices from 1 in the layer, from 0 here. offsets[v + 1] is first the end of
  // vertex v's row counted from its range's start.
  void PlanRowLengths(WeightPlan& plan) {
    SkinArrays& out = *plan.arrays;
    const KEPPolySurfaceVertexSkinLayer& layer = *plan.layer;
    const int64_t* last = plan.lastCall.As<int64_t>();
    int64_t* o = out.weightOffsets.As<int64_t>();
    const size_t rows = out.weightRows;
    plan.starts.assign((rows + kWeightRange - 1) / kWeightRange + 1, 0);
    int64_t* lengths = plan.starts.data() + 1;  // per range, its influences
    Split(m_tasks, rows, kWeightRange, [&layer, last, o, lengths](size_t begin, size_t end) {
      const std::vector<KEPPolySurfaceVertexSkinLayer::Call>& calls = layer.GetCalls();
      int64_t at = 0;
      for (size_t v = begin; v < end; ++v) {
        if (last[v]) at += static_cast<int64_t>(Held(layer, calls[static_cast<size_t>(last[v] - 1)]));
        o[v + 1] = at;
      }
      lengths[begin / kWeightRange] = at;
    });
  }

  void PlanWeightRows(WeightPlan& plan) {
    SkinArrays& out = *plan.arrays;
    const KEPPolySurfaceVertexSkinLayer& layer = *plan.layer;
    std::vector<int64_t>& starts = plan.starts;
    for (size_t r = 1; r < starts.size(); ++r) starts[r] += starts[r - 1];
    out.weightTotal = static_cast<size_t>(starts.back());
    out.weightJoints = Storage(out.weightTotal, sizeof(int32_t));
    out.weightValues = Storage(out.weightTotal, sizeof(double));
    const int64_t* last = plan.lastCall.As<int64_t>();
    int64_t* o = out.weightOffsets.As<int64_t>();
    o[0] = 0;
    int32_t* joints = out.weightJoints.As<int32_t>();
    double* weights = out.weightValues.As<double>();
    const int64_t* first = starts.data();
    Split(m_tasks, out.weightRows, kWeightRange, [&layer, last, o, first, joints, weights](size_t begin, size_t end) {
      const std::vector<KEPPolySurfaceVertexSkinLayer::Call>& calls = layer.GetCalls();
      const std::vector<short>& js = layer.GetJoints();
      const std::vector<float>& ws = layer.GetWeights();
      // (Only the range's own offsets are read here: the one before it belongs to another.)
      const int64_t base = first[begin / kWeightRange];
      int64_t at = base;
      for (size_t v = begin; v < end; ++v) {
        const int64_t rowEnd = o[v + 1] + base;
        o[v + 1] = rowEnd;
        if (!last[v]) continue;
        for (size_t k = calls[static_cast<size_t>(last[v] - 1)].first; at < rowEnd; ++at, ++k) {
          joints[at] = js[k];
          weights[at] = static_cast<double>(ws[k]);
        }
      }
    });
  }

  std::vector<Task> m_tasks;
  std::deque<WeightPlan> m_weights;  // (never moved: tasks refer to them)
};

// ---- One host: allocator, factory and parser --------------------------------------------

struct ReadOptions {
  bool extended = false;
  bool texcoords = true;
  bool dof = false;
  size_t maxMemory = 0;
};

class Session {
 public:
  explicit Session(const ReadOptions& options) {
    m_parser = new (m_allocator) KEPMOColladaParser(m_factory, m_allocator);
    if (!m_parser) throw std::bad_alloc();
    ImportOptions import;
    import.maxMemory = options.maxMemory;
    import.extended = options.extended;
    import.noTexCoords = !options.texcoords;
    import.dof = options.dof;
    ApplyImportOptions(import, *m_parser);
  }
  ~Session() {
    KEPMOColladaParser::RemoveInstance(m_allocator, m_parser);
    Account(m_allocator, m_factory);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  struct Result {
    DocumentReport doc;
    ArrayFill arrays;
    SkeletonReport skeleton;
    size_t memoryPeak = 0;
  };

  // One Parse and everything it gave: what inspect --json reports, gathered by the tool's
  // code, and the numbers that inspect --frames --mesh --weights adds, copied straight into
  // the arrays' storage. Called without the GIL; one call at a time per session.
  Result Read(const std::string& path, const std::string& fileId, bool console) {
    std::lock_guard<std::mutex> hold(m_mutex);
    InspectOptions gather;
    Result result;
    ParseCapture capture;
    if (console) {
      std::lock_guard<std::mutex> turn(ConsoleLock());
      capture = ParseCaptured(*m_parser, path, fileId, true);
    } else {
      capture = ParseCaptured(*m_parser, path, fileId, false);
    }
    result.memoryPeak = m_parser->GetMemoryPeak();
    // What the report tells is gathered beside the copying of the meshes, from the same host
    // objects, before they are let go of.
    const KEPUnicodeString key(fileId.data(), fileId.size());
    result.arrays.Fill(*m_parser, key, [&] {
      result.doc = GatherDocument(*m_parser, m_factory, gather, path, fileId, std::move(capture));
      result.skeleton = InspectSkeleton(*m_parser);
    });
    if (result.doc.skins.size() != result.arrays.skins.size() || result.doc.clips.size() != result.arrays.clips.size())
      throw std::logic_error("the arrays and the report of " + fileId + " count different skins or clips");
    return result;
  }

  bool Extended() const { return m_parser->GetExtendedImport() != 0; }

 private:
  KEPMemAllocator m_allocator;
  KEPMOFactory m_factory{m_allocator};
  KEPMOColladaParser* m_parser = nullptr;
  std::mutex m_mutex;
};

// ---- Results as Python objects ----------------------------------------------------------

py::dict SkeletonDict(const SkeletonReport& s) {
  py::dict d;
  const py::ssize_t n = static_cast<py::ssize_t>(s.joints.size());
  d["present"] = s.present;
  // Without a skeleton description there is no up axis (the report's skeleton is null then).
  if (const char* axis = s.present ? UpAxisName(s.upAxis) : nullptr)
    d["up_axis"] = py::str(axis);
  else
    d["up_axis"] = py::none();
  d["dof"] = s.dof;
  py::list names;
  py::array_t<int32_t> parents = NewArray<int32_t>({n});
  py::array_t<double> rest = NewArray<double>({n, 4, 4});
  py::array_t<bool> chainRoot = NewArray<bool>({n}), marked = NewArray<bool>({n});
  int32_t* p = parents.mutable_data();
  double* r = rest.mutable_data();
  bool* c = chainRoot.mutable_data();
  bool* m = marked.mutable_data();
  for (size_t j = 0; j < s.joints.size(); ++j) {
    const JointReport& joint = s.joints[j];
    if (joint.hasName)
      names.append(Text(joint.name));
    else
      names.append(py::none());
    p[j] = joint.parent;
    std::memcpy(r + 16 * j, joint.rest.data(), sizeof(Matrix));
    c[j] = joint.chainRoot;
    m[j] = joint.marked;
  }
  d["joints"] = names;
  d["parents"] = parents;
  d["rest"] = rest;
  d["chain_roots"] = chainRoot;
  d["marked"] = marked;
  return d;
}

py::dict SkinDict(const SkinEntryReport& e, SkinArrays& a) {
  py::dict d;
  d["id"] = Text(e.id);
  d["texture"] = Text(e.texture);
  if (e.hasMesh) {
    const py::ssize_t nv = a.vertices, nt = a.triangles;
    d["positions"] = a.positions.Adopt<double>({nv, 3});
    // A layer that no vertex has is None; one that some vertices lack has NaN rows for them.
    d["normals"] = a.normals.Empty() ? py::object(py::none()) : py::object(a.normals.Adopt<double>({nv, 3}));
    d["texcoords"] = a.texcoords.Empty() ? py::object(py::none()) : py::object(a.texcoords.Adopt<double>({nv, 2}));
    d["triangles"] = a.corners.Adopt<int32_t>({nt, 3});
  } else {
    for (const char* key : {"positions", "normals", "texcoords", "triangles"}) d[key] = py::none();
  }

  if (e.hasMapping) {
    d["mapping"] = py::make_tuple(a.mappingOffsets.Adopt<int64_t>({static_cast<py::ssize_t>(a.mappingRows + 1)}),
                                  a.mappingVertices.Adopt<int32_t>({static_cast<py::ssize_t>(a.mappingTotal)}));
  } else {
    d["mapping"] = py::none();
  }

  if (e.hasLayer) {
    const py::ssize_t total = static_cast<py::ssize_t>(a.weightTotal);
    d["weights"] = py::make_tuple(a.weightOffsets.Adopt<int64_t>({static_cast<py::ssize_t>(a.weightRows + 1)}),
                                  a.weightJoints.Adopt<int32_t>({total}), a.weightValues.Adopt<double>({total}));
    d["layer_vertices"] = e.layerVertices;
    d["influences"] = e.influences;
  } else {
    d["weights"] = py::none();
    d["layer_vertices"] = 0;
    d["influences"] = 0;
  }

  if (e.hasSkeleton) {
    py::array_t<double> bind = NewArray<double>({static_cast<py::ssize_t>(e.skeleton.size()), 4, 4});
    double* b = bind.mutable_data();
    for (size_t k = 0; k < e.skeleton.size(); ++k) {
      if (e.skeletonJointPresent[k])
        std::memcpy(b + 16 * k, e.skeleton[k].data(), sizeof(Matrix));
      else
        std::fill(b + 16 * k, b + 16 * (k + 1), kNaN);
    }
    d["bind_pose"] = bind;
  } else {
    d["bind_pose"] = py::none();
  }
  return d;
}

// (F, J, 4, 4) placements; (0, 0, 4, 4) without a motion.
py::array_t<double> MotionPlacements(MotionArrays& m) {
  if (m.placements.Empty()) m.placements = Storage(0, sizeof(Matrix));
  return m.placements.Adopt<double>({m.frames, m.joints, 4, 4});
}

py::dict DocumentDict(Session::Result& r) {
  DocumentReport& doc = r.doc;
  py::dict d;
  d["file"] = Text(doc.file);
  d["file_id"] = Text(doc.id);
  d["extended"] = doc.extended;
  d["parsed"] = doc.capture.result == 0;
  d["messages"] = TextList(doc.capture.errors);
  d["failure_points"] = py::cast(doc.capture.failureLines);
  d["console"] = TextList(doc.capture.console);
  d["xml_error"] = doc.capture.hasXmlError ? py::object(Text(doc.capture.xmlError)) : py::object(py::none());
  const std::string section = SectionHint(doc.capture.failureLines);
  d["section"] = section.empty() ? py::object(py::none()) : py::object(Text(section));
  // The meaning of the innermost point, for the message of a failure.
  py::object innermost = py::none();
  if (!doc.capture.failureLines.empty())
    if (const KEPMOColladaFailurePointInfo* point = KEPMOColladaFindFailurePoint(doc.capture.failureLines.front()))
      innermost = Text(point->meaning);
  d["innermost_meaning"] = innermost;
  d["unit"] = py::make_tuple(doc.unit.meter, Text(doc.unit.name), doc.unit.recorded);
  d["frame_rate"] = doc.frameRate == -1.0f ? py::object(py::none()) : py::object(py::float_(static_cast<double>(doc.frameRate)));
  d["has_motion"] = doc.hasMotion;
  d["placements"] = MotionPlacements(r.arrays.motion);
  py::list clips;
  for (size_t i = 0; i < doc.clips.size(); ++i) {
    const ClipReport& clip = doc.clips[i];
    py::dict c;
    c["id"] = Text(clip.id);
    c["name"] = Text(clip.name);
    c["start"] = clip.start;
    c["end"] = clip.end;
    c["frame_rate"] = static_cast<double>(clip.frameRate);
    c["has_motion"] = clip.hasMotion;
    c["placements"] = MotionPlacements(r.arrays.clips[i]);
    clips.append(c);
  }
  d["clips"] = clips;
  py::list skins;
  for (size_t i = 0; i < doc.skins.size(); ++i) skins.append(SkinDict(doc.skins[i], r.arrays.skins[i]));
  d["skins"] = skins;
  d["memory_peak"] = r.memoryPeak;
  d["skeleton"] = SkeletonDict(r.skeleton);
  return d;
}

// ---- Arguments --------------------------------------------------------------------------

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using IntArray = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;
using Int64Array = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

[[noreturn]] void Bad(const std::string& what) { throw py::value_error(what); }

void CheckShape(const py::array& a, const char* name, std::vector<py::ssize_t> shape) {
  bool ok = a.ndim() == static_cast<py::ssize_t>(shape.size());
  for (size_t k = 0; ok && k < shape.size(); ++k) ok = shape[k] < 0 || a.shape(static_cast<py::ssize_t>(k)) == shape[k];
  if (ok) return;
  std::string want = "(", got = "(";
  for (size_t k = 0; k < shape.size(); ++k)
    want += (k ? ", " : "") + (shape[k] < 0 ? std::string("n") : std::to_string(shape[k]));
  for (py::ssize_t k = 0; k < a.ndim(); ++k) got += (k ? ", " : "") + std::to_string(a.shape(k));
  Bad(std::string(name) + " must have shape " + want + (shape.size() == 1 ? ",)" : ")") + ", not " + got +
      (a.ndim() == 1 ? ",)" : ")"));
}

KEPCDSTransformation Transformation(const double* m) {
  KEPCDSTransformation t;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) t.GetMatrix()(r, c) = m[4 * r + c];
    t.GetVector()[r] = m[4 * r + 3];
  }
  return t;
}

void Store(const KEPCDSTransformation& t, double* out) {
  const Matrix m = Compose(t);
  std::memcpy(out, m.data(), sizeof(Matrix));
}

// A skeleton description rebuilt from a parent table (as a document gives it: joint 0 the root,
// every other joint after its parent), on a factory of the caller's. Released by the holder.
class Rig {
 public:
  Rig(const IntArray& parents) {
    CheckShape(parents, "parents", {-1});
    const int32_t* p = parents.data();
    const py::ssize_t n = parents.shape(0);
    if (n > std::numeric_limits<int>::max() / 2) Bad("too many joints");
    for (py::ssize_t j = 0; j < n; ++j) {
      if (j == 0 && p[0] != -1) Bad("parents[0] must be -1: joint 0 is the root");
      if (j > 0 && (p[j] < 0 || p[j] >= j))
        Bad("parents[" + std::to_string(j) + "] is " + std::to_string(p[j]) +
            ": every joint but the root needs a parent of a lower index");
    }
    m_joints = static_cast<int>(n);
    if (n == 0) return;
    int error = 0;
    m_description = m_factory.CreateSkeletonDescription(error);
    if (!m_description) throw std::bad_alloc();
    for (py::ssize_t j = 1; j < n; ++j)
      if (!m_description->CreateJoint(m_description->GetJoint(p[j]))) throw std::bad_alloc();
  }
  ~Rig() {
    for (const KEPMOObject* o : m_objects) m_factory.Release(o);
    if (m_description) m_factory.Release(m_description);
    Account(m_allocator, m_factory);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  int Joints() const { return m_joints; }
  KEPMOSkeletonDescription* Description() { return m_description; }
  KEPMOFactory& Factory() { return m_factory; }
  // A skeleton of the description, released with the rig.
  KEPMOSkeleton* NewSkeleton() {
    KEPMOSkeleton* s = m_factory.CreateSkeleton(m_description, nullptr);
    if (!s) throw std::bad_alloc();
    m_objects.push_back(s);
    return s;
  }
  KEPMOBasicMotion* NewMotion() {
    KEPMOBasicMotion* m = m_factory.CreateBasicMotion(1, m_description, nullptr);
    if (!m) throw std::bad_alloc();
    m_objects.push_back(m);
    return m;
  }

  // World placements of one frame of placements (J x 16 doubles), as the tool composes them.
  JointWorlds Worlds(const double* frame) const {
    return ComposeJointWorlds(*m_description, [frame](int j, const KEPMOSkeletonJointDescription&, KEPCDSTransformation& t) {
      t = Transformation(frame + 16 * static_cast<size_t>(j));
      return true;
    });
  }

 private:
  KEPMemAllocator m_allocator;
  KEPMOFactory m_factory{m_allocator};
  KEPMOSkeletonDescription* m_description = nullptr;
  std::vector<const KEPMOObject*> m_objects;
  int m_joints = 0;
};

// ---- Functions --------------------------------------------------------------------------

// (F, J, 4, 4) placements relative to the parent -> world placements; NaN where the tool has
// none (a placement that is not finite, and everything below it).
py::array_t<double> World(const IntArray& parents, const DoubleArray& placements) {
  Rig rig(parents);
  CheckShape(placements, "placements", {-1, rig.Joints(), 4, 4});
  const py::ssize_t frames = placements.shape(0);
  py::array_t<double> out = NewArray<double>({frames, rig.Joints(), 4, 4});
  double* o = out.mutable_data();
  const double* in = placements.data();
  if (rig.Joints() == 0) return out;
  {
    py::gil_scoped_release release;
    const size_t j16 = 16 * static_cast<size_t>(rig.Joints());
    for (py::ssize_t f = 0; f < frames; ++f) {
      const JointWorlds w = rig.Worlds(in + j16 * static_cast<size_t>(f));
      double* frame = o + j16 * static_cast<size_t>(f);
      for (size_t j = 0; j < w.transforms.size(); ++j) {
        if (w.known[j])
          Store(w.transforms[j], frame + 16 * j);
        else
          std::fill(frame + 16 * j, frame + 16 * (j + 1), kNaN);
      }
    }
  }
  return out;
}

// Compressed weight rows: offsets[v] to offsets[v + 1] are vertex v's influences. Checks that
// the offsets start at 0, never decrease and end at the number of influences.
void CheckWeightOffsets(const int64_t* o, py::ssize_t rows, py::ssize_t influences, const std::string& where) {
  if (o[0] != 0) Bad(where + "weight offsets must start at 0");
  for (py::ssize_t v = 0; v < rows; ++v)
    if (o[v + 1] < o[v]) Bad(where + "weight offsets must not decrease");
  if (o[rows] != influences) Bad(where + "the last weight offset must be the number of influences");
}

// A skin layer that lives as long as the hold, unless it is handed on with a reference of its
// own.
struct LayerHold {
  KEPPolySurfaceVertexSkinLayer* layer = KEPPolySurfaceVertexSkinLayer::CreatePolySurfaceVertexSkinLayer();
  LayerHold() {
    if (!layer) throw std::bad_alloc();
  }
  ~LayerHold() {
    if (layer) layer->Release();
  }
  LayerHold(const LayerHold&) = delete;
  LayerHold& operator=(const LayerHold&) = delete;
};

// Gives the layer checked weight rows: one SetWeights call per vertex that has influences
// (vertices numbered from 1), the weights in single precision, as the layer holds them. Needs no
// GIL.
void SetLayerWeights(KEPPolySurfaceVertexSkinLayer& layer, const int64_t* o, const int32_t* jt, const double* w,
                     py::ssize_t rows, const std::string& where) {
  std::vector<short> js;
  std::vector<float> ws;
  for (py::ssize_t v = 0; v < rows; ++v) {
    const int64_t first = o[v], n = o[v + 1] - o[v];
    if (n == 0) continue;
    if (n > std::numeric_limits<int>::max()) throw std::length_error(where + "too many influences on one vertex");
    js.assign(jt + first, jt + first + n);
    ws.resize(static_cast<size_t>(n));
    for (int64_t k = 0; k < n; ++k) ws[static_cast<size_t>(k)] = static_cast<float>(w[first + k]);
    layer.SetWeights(static_cast<int>(v + 1), static_cast<int>(n), js.data(), ws.data());
  }
}

// Linear blend skinning of `positions` by the weights (compressed rows per vertex) and the
// bind-pose placements, in the posture `frame` (J, 4, 4), with the tool's SkinDeformer. Rows of
// vertices it cannot place are NaN.
py::array_t<double> Deform(const IntArray& parents, const DoubleArray& frame, const DoubleArray& bindPose,
                           const DoubleArray& positions, const Int64Array& offsets, const IntArray& joints,
                           const DoubleArray& weights) {
  Rig rig(parents);
  const int nj = rig.Joints();
  CheckShape(frame, "placements of the frame", {nj, 4, 4});
  CheckShape(bindPose, "bind_pose", {nj, 4, 4});
  CheckShape(positions, "positions", {-1, 3});
  const py::ssize_t nv = positions.shape(0);
  if (nv > std::numeric_limits<int>::max() - 1) Bad("too many vertices");
  CheckShape(offsets, "weight offsets", {nv + 1});
  CheckShape(joints, "weight joints", {-1});
  CheckShape(weights, "weights", {joints.shape(0)});
  const int64_t* o = offsets.data();
  CheckWeightOffsets(o, nv, joints.shape(0), "");
  const int32_t* jt = joints.data();
  for (py::ssize_t k = 0; k < joints.shape(0); ++k)
    if (jt[k] < std::numeric_limits<short>::min() || jt[k] > std::numeric_limits<short>::max())
      Bad("weight joint " + std::to_string(jt[k]) + " is out of the host's range");
  py::array_t<double> out = NewArray<double>({nv, 3});
  double* result = out.mutable_data();
  if (nj == 0) {
    std::fill(result, result + 3 * nv, kNaN);
    return out;
  }
  const double* bind = bindPose.data();
  const double* posture = frame.data();
  const double* p = positions.data();
  const double* w = weights.data();
  {
    py::gil_scoped_release release;
    KEPMOSkeleton* bindSkeleton = rig.NewSkeleton();
    for (int j = 0; j < nj; ++j)
      bindSkeleton->GetJointByIndex(j)->GetMOSkeletonJointImpl()->SetPlacement(Transformation(bind + 16 * j));
    const JointWorlds bindWorlds = SkeletonJointWorlds(*rig.Description(), *bindSkeleton);

    LayerHold hold;
    SetLayerWeights(*hold.layer, o, jt, w, nv, "");
    const SkinDeformer deformer(*hold.layer, bindWorlds, static_cast<int>(nv));
    std::vector<KEPCDS3Vector> in;
    in.reserve(static_cast<size_t>(nv));
    for (py::ssize_t v = 0; v < nv; ++v) in.emplace_back(p[3 * v], p[3 * v + 1], p[3 * v + 2]);
    std::vector<KEPCDS3Vector> deformed;
    std::vector<unsigned char> placed;
    deformer.Deform(rig.Worlds(posture), in, deformed, placed);
    for (size_t v = 0; v < static_cast<size_t>(nv); ++v)
      for (int c = 0; c < 3; ++c) result[3 * v + static_cast<size_t>(c)] = placed[v] ? deformed[v][c] : kNaN;
  }
  return out;
}

// ---- Skins rebuilt from arrays ------------------------------------------------------------

// One skin as the package hands it over: a dict with id, texture, positions, normals,
// texcoords, triangles (0-based), mapping ((offsets, vertices) or None), weights ((offsets,
// joints, weights) or None) and bind_pose (or None). Everything is checked here, before the
// writer sees it; what the writer itself rejects (weights on a joint past the skeleton, values
// that are not finite) it reports as a notice and fails the write.
class SkinsHold {
 public:
  explicit SkinsHold(Rig& rig) : m_rig(rig) {
    m_skins = new (m_rig.Factory().GetAllocator()) KEPMOColladaParserSkin(m_rig.Factory());
    if (!m_skins) throw std::bad_alloc();
  }
  ~SkinsHold() { KEPMOColladaParserSkin::RemoveInstance(m_rig.Factory().GetAllocator(), m_skins); }
  SkinsHold(const SkinsHold&) = delete;
  SkinsHold& operator=(const SkinsHold&) = delete;
  KEPMOColladaParserSkin* Get() { return m_skins; }

  void Add(const py::dict& skin) {
    const std::string id = py::cast<std::string>(skin["id"]);
    const std::string texture = py::cast<std::string>(skin["texture"]);
    const std::string where = "skin " + id + ": ";
    const KEPUnicodeString key(id.data(), id.size());
    auto given = [&skin](const char* name) -> py::object { return skin[name]; };

    py::ssize_t nv = -1;
    if (!given("positions").is_none()) {
      const DoubleArray positions = given("positions").cast<DoubleArray>();
      CheckShape(positions, (where + "positions").c_str(), {-1, 3});
      nv = positions.shape(0);
      if (nv > std::numeric_limits<int>::max() / 4) Bad(where + "too many vertices");
      DoubleArray normals, texcoords;
      const bool hasNormals = !given("normals").is_none(), hasTex = !given("texcoords").is_none();
      if (hasNormals) {
        normals = given("normals").cast<DoubleArray>();
        CheckShape(normals, (where + "normals").c_str(), {nv, 3});
      }
      if (hasTex) {
        texcoords = given("texcoords").cast<DoubleArray>();
        CheckShape(texcoords, (where + "texcoords").c_str(), {nv, 2});
      }
      if (given("triangles").is_none()) Bad(where + "a skin with positions needs triangles");
      const IntArray triangles = given("triangles").cast<IntArray>();
      CheckShape(triangles, (where + "triangles").c_str(), {-1, 3});
      const int32_t* t = triangles.data();
      for (py::ssize_t k = 0; k < 3 * triangles.shape(0); ++k)
        if (t[k] < 0 || t[k] >= nv)
          Bad(where + "triangle " + std::to_string(k / 3) + " names vertex " + std::to_string(t[k]) + ", which the mesh (" +
              std::to_string(nv) + " vertices) does not have");

      KEPIPolyFactory* polys = KEPPolyFactoryRetriever::GetPolyFactory();
      if (!polys) throw std::bad_alloc();
      // The normal layer exists only on meshes made while normals are on (as the import does).
      if (hasNormals) polys->EnableNormals(true);
      struct MeshHold {
        KEPIPolyMesh* mesh = nullptr;
        ~MeshHold() {
          if (mesh) mesh->Release();
        }
      } hold;
      hold.mesh = polys->CreatePolyMesh();
      if (!hold.mesh) throw std::bad_alloc();
      KEPIPolyMesh& mesh = *hold.mesh;
      if (hasNormals && !mesh.HasNormals()) throw std::runtime_error("the mesh factory gives no normals");
      for (py::ssize_t v = 0; v < nv; ++v) {
        int vertex = 0;
        mesh.AddVertex(vertex);
      }
      // Rows of NaN are vertices without that value (as the document gave them).
      auto unset = [](const double* row, int width) {
        for (int c = 0; c < width; ++c)
          if (!std::isnan(row[c])) return false;
        return true;
      };
      {
        KEPIPolyPositionLayer* layer = nullptr;
        mesh.GetPositionLayer(layer);
        const double* p = positions.data();
        for (py::ssize_t v = 0; v < nv; ++v) layer->SetPosition(static_cast<int>(v + 1), p[3 * v], p[3 * v + 1], p[3 * v + 2]);
        layer->Release();
      }
      if (hasNormals) {
        KEPIPolyNormalLayer* layer = nullptr;
        mesh.GetNormalLayer(layer);
        const double* n = normals.data();
        for (py::ssize_t v = 0; v < nv; ++v)
          if (!unset(n + 3 * v, 3)) layer->SetNormal(static_cast<int>(v + 1), n + 3 * v);
        layer->Release();
      }
      if (hasTex) {
        KEPIPolyTexCoordLayer* layer = nullptr;
        mesh.GetTexCoordLayer(layer);
        const double* c = texcoords.data();
        for (py::ssize_t v = 0; v < nv; ++v)
          if (!unset(c + 2 * v, 2)) layer->SetTexCoord(static_cast<int>(v + 1), c[2 * v], c[2 * v + 1]);
        layer->Release();
      }
      for (py::ssize_t k = 0; k < triangles.shape(0); ++k) {
        const int corners[3] = {t[3 * k] + 1, t[3 * k + 1] + 1, t[3 * k + 2] + 1};
        int number = 0;
        mesh.AddTriangle(corners, number);
      }
      KEPPolyBody* body = new KEPPolyBody;
      body->MakeFace(hold.mesh);  // the face keeps the mesh alive
      m_skins->SetMesh(key, body);  // takes over the body's reference
    } else if (!given("triangles").is_none() || !given("normals").is_none() || !given("texcoords").is_none()) {
      Bad(where + "triangles, normals or texcoords need positions");
    }

    if (!given("mapping").is_none()) {
      if (nv < 0) Bad(where + "a vertex mapping needs positions");
      const py::tuple mapping = given("mapping").cast<py::tuple>();
      if (mapping.size() != 2) Bad(where + "the mapping must be (offsets, vertices)");
      const Int64Array offsets = mapping[0].cast<Int64Array>();
      const IntArray vertices = mapping[1].cast<IntArray>();
      CheckShape(offsets, (where + "mapping offsets").c_str(), {-1});
      CheckShape(vertices, (where + "mapping vertices").c_str(), {nv});
      const py::ssize_t rows = offsets.shape(0) - 1;
      if (rows < 0) Bad(where + "the mapping offsets must hold at least one value");
      if (rows > std::numeric_limits<int>::max()) Bad(where + "too many positions in the mapping");
      const int64_t* o = offsets.data();
      if (o[0] != 0 || o[rows] != nv) Bad(where + "the mapping offsets must run from 0 to the vertex count");
      for (py::ssize_t r = 0; r < rows; ++r)
        if (o[r + 1] < o[r]) Bad(where + "the mapping offsets must not decrease");
      // The writer reads the lists up to the one naming the last vertex: every vertex once.
      std::vector<unsigned char> seen(static_cast<size_t>(nv), 0);
      const int32_t* vs = vertices.data();
      for (py::ssize_t k = 0; k < nv; ++k) {
        if (vs[k] < 0 || vs[k] >= nv)
          Bad(where + "the vertex mapping names vertex " + std::to_string(vs[k]) + ", which the mesh (" +
              std::to_string(nv) + " vertices) does not have");
        if (seen[static_cast<size_t>(vs[k])]++) Bad(where + "the vertex mapping names vertex " + std::to_string(vs[k]) + " twice");
      }
      KEPRawCollint* lists = new KEPRawCollint[static_cast<size_t>(std::max<py::ssize_t>(rows, 1))];
      for (py::ssize_t r = 0; r < rows; ++r)
        for (int64_t k = o[r]; k < o[r + 1]; ++k) lists[r].Append(vs[k] + 1);
      m_skins->SetVertexMapping(key, lists);  // the container's from here on
    }

    if (!given("weights").is_none()) {
      const py::tuple weights = given("weights").cast<py::tuple>();
      if (weights.size() != 3) Bad(where + "the weights must be (offsets, joints, weights)");
      const Int64Array offsets = weights[0].cast<Int64Array>();
      const IntArray joints = weights[1].cast<IntArray>();
      const DoubleArray values = weights[2].cast<DoubleArray>();
      CheckShape(offsets, (where + "weight offsets").c_str(), {nv < 0 ? -1 : nv + 1});
      CheckShape(joints, (where + "weight joints").c_str(), {-1});
      CheckShape(values, (where + "weights").c_str(), {joints.shape(0)});
      const py::ssize_t rows = offsets.shape(0) - 1;
      if (rows < 0) Bad(where + "the weight offsets must hold at least one value");
      if (rows > std::numeric_limits<int>::max() - 1) Bad(where + "too many weighted vertices");
      const int64_t* o = offsets.data();
      CheckWeightOffsets(o, rows, joints.shape(0), where);
      const int32_t* jt = joints.data();
      for (py::ssize_t k = 0; k < joints.shape(0); ++k)
        if (jt[k] < 0 || jt[k] >= m_rig.Joints())
          Bad(where + "weight joint " + std::to_string(jt[k]) + " is outside the skeleton's " +
              std::to_string(m_rig.Joints()) + " joints");
      LayerHold hold;
      SetLayerWeights(*hold.layer, o, jt, values.data(), rows, where);
      m_skins->SetSkinLayer(key, hold.layer);  // takes a reference of its own
    }

    if (!given("bind_pose").is_none()) {
      const DoubleArray bind = given("bind_pose").cast<DoubleArray>();
      CheckShape(bind, (where + "bind_pose").c_str(), {m_rig.Joints(), 4, 4});
      const double* b = bind.data();
      KEPMOSkeleton* skeleton = m_rig.NewSkeleton();
      for (int j = 0; j < m_rig.Joints(); ++j)
        skeleton->GetJointByIndex(j)->GetMOSkeletonJointImpl()->SetPlacement(Transformation(b + 16 * j));
      m_skins->SetSkeleton(key, skeleton);  // takes a hold of its own; the rig releases its one
    }

    if (!texture.empty() || m_skins->GetSkinIndex(key) < 0) {
      KEPUnicodeString name(texture.data(), texture.size());
      m_skins->SetTexture(key, name);
    }
  }

 private:
  Rig& m_rig;
  KEPMOColladaParserSkin* m_skins = nullptr;
};

std::string PathArgument(const py::object& path) {
  py::object fs = py::module_::import("os").attr("fsencode")(path);
  std::string s = fs.cast<std::string>();
  if (s.empty()) Bad("the path is empty");
  if (s.find('\0') != std::string::npos) Bad("the path holds a NUL character");
  return s;
}

// Writes a motion rebuilt from the arrays with KEPMOColladaWriter. (True, console lines) when
// written; (False, console lines) when the writer failed.
py::tuple Write(const py::object& pathObject, const std::vector<py::object>& names, const IntArray& parents,
                const DoubleArray& rest, const DoubleArray& placements, int upAxis, int frames, float fps,
                const std::string& scene, bool interchange, const py::object& skins) {
  const std::string path = PathArgument(pathObject);
  if (scene.find('\0') != std::string::npos) Bad("the scene name holds a NUL character");
  Rig rig(parents);
  const int nj = rig.Joints();
  if (nj == 0) Bad("the document has no joints: there is no motion to write");
  if (static_cast<int>(names.size()) != nj) Bad("joints and parents differ in length");
  CheckShape(rest, "rest", {nj, 4, 4});
  CheckShape(placements, "placements", {-1, nj, 4, 4});
  if (upAxis < 0 || upAxis > 2) Bad("up_axis must be X_UP, Y_UP or Z_UP");
  if (frames < 0 || frames > placements.shape(0)) Bad("frames must be from 0 to the motion's frame count");
  if (!std::isfinite(fps) || fps <= 0.0f) Bad("fps must be a positive number");
  std::vector<std::pair<bool, std::string>> jointNames;
  for (const py::object& name : names) {
    if (name.is_none()) {
      jointNames.emplace_back(false, std::string());
      continue;
    }
    if (!py::isinstance<py::str>(name)) throw py::type_error("joint names must be str or None");
    std::string s = name.cast<std::string>();
    jointNames.emplace_back(true, std::move(s));
  }

  KEPMOSkeletonDescription* written = rig.Description();
  const double* r = rest.data();
  for (int j = 0; j < nj; ++j) {
    KEPMOSkeletonJointDescription* joint = written->GetJoint(j);
    if (jointNames[static_cast<size_t>(j)].first) {
      const std::string& s = jointNames[static_cast<size_t>(j)].second;
      joint->SetName(KEPUnicodeString(s.data(), s.size()));
    }
    joint->GetMOSkeletonJointDescriptionImpl()->SetPlacement(Transformation(r + 16 * j));
  }
  written->SetUpAxis(upAxis);

  // The skins (with the GIL: they are read out of Python objects). The container goes before the
  // rig, which holds the skeletons it refers to.
  std::unique_ptr<SkinsHold> character;
  if (!skins.is_none()) {
    character.reset(new SkinsHold(rig));
    for (const py::handle& skin : skins.cast<py::list>()) {
      const py::dict entry = py::reinterpret_borrow<py::dict>(skin);
      // (Each skin added has an entry of its id, looked up by the container's index.)
      const std::string id = py::cast<std::string>(entry["id"]);
      if (character->Get()->GetSkinIndex(KEPUnicodeString(id.data(), id.size())) >= 0) Bad("two skins have the id " + id);
      character->Add(entry);
    }
  }

  FlushPythonStdout();
  const double* m = placements.data();
  const py::ssize_t available = placements.shape(0);
  unsigned char ok = 0;
  std::string console;
  {
    py::gil_scoped_release release;
    KEPMOBasicMotion* motion = rig.NewMotion();
    KEPMOSkeleton* pose = rig.NewSkeleton();
    for (py::ssize_t f = 0; f < available; ++f) {
      for (int j = 0; j < nj; ++j)
        pose->GetJointByIndex(j)->GetMOSkeletonJointImpl()->SetPlacement(
            Transformation(m + 16 * (static_cast<size_t>(f) * static_cast<size_t>(nj) + static_cast<size_t>(j))));
      if (!motion->AddFrame(pose)) throw std::bad_alloc();
    }
    KEPMemAllocator allocator;
    KEPMOColladaWriter* writer = new (allocator) KEPMOColladaWriter(rig.Factory(), allocator);
    writer->SetInterchangeProfile(interchange ? 1 : 0);
    if (character) writer->SetSkins(character->Get());
    {
      std::lock_guard<std::mutex> turn(ConsoleLock());
      StdoutCapture out;
      ok = writer->Write(path.c_str(), *motion, frames, fps, scene.c_str());
      console = out.Stop();
    }
    KEPMOColladaWriter::RemoveInstance(allocator, writer);
    LeftBehind().blocks += static_cast<long long>(allocator.GetLiveBlocks());
    LeftBehind().badFrees += static_cast<long long>(allocator.GetBadFrees());
  }
  return py::make_tuple(ok != 0, TextList(SplitLines(console)));
}

class PyParser {
 public:
  PyParser(bool extended, bool texcoords, bool dof, size_t maxMemory) {
    ReadOptions options;
    options.extended = extended;
    options.texcoords = texcoords;
    options.dof = dof;
    options.maxMemory = maxMemory;
    m_session.reset(new Session(options));
  }

  py::dict Read(const py::object& pathObject, const py::object& fileIdObject, bool console) {
    const std::string path = PathArgument(pathObject);
    std::string fileId = path;
    if (!fileIdObject.is_none()) {
      if (!py::isinstance<py::str>(fileIdObject)) throw py::type_error("file_id must be str or None");
      fileId = fileIdObject.cast<std::string>();
      if (fileId.find('\0') != std::string::npos) Bad("file_id holds a NUL character");
    }
    if (console) FlushPythonStdout();
    Session::Result result;
    {
      py::gil_scoped_release release;
      result = m_session->Read(path, fileId, console);
    }
    return DocumentDict(result);
  }

 private:
  std::unique_ptr<Session> m_session;
};

}  // namespace

PYBIND11_MODULE(_kepmo, m) {
  m.doc() = "The compiled half of kepmo: the COLLADA module's parser and writer over the host layer.";
  m.attr("DEFAULT_MAX_MEMORY") = DefaultMemoryLimit();
  py::class_<PyParser>(m, "Parser")
      .def(py::init<bool, bool, bool, size_t>(), py::arg("extended"), py::arg("texcoords"), py::arg("dof"),
           py::arg("max_memory"))
      .def("read", &PyParser::Read, py::arg("path"), py::arg("file_id"), py::arg("console"));
  m.def("left_behind", [] {
    const Ledger& l = LeftBehind();
    py::dict d;
    d["allocator_blocks"] = l.blocks.load();
    d["bad_frees"] = l.badFrees.load();
    d["motion_objects"] = l.objects.load();
    d["bad_releases"] = l.badReleases.load();
    d["polyhedral_objects"] = KEPPolyRefCounted::GetLiveCount();
    d["bad_polyhedral_releases"] = KEPPolyRefCounted::GetBadReleases();
    return d;
  }, "What the module's hosts left behind so far; polyhedral_objects: those live now.");
  m.def("world", &World, py::arg("parents"), py::arg("placements"));
  m.def("deform", &Deform, py::arg("parents"), py::arg("frame"), py::arg("bind_pose"), py::arg("positions"),
        py::arg("offsets"), py::arg("joints"), py::arg("weights"));
  m.def("write", &Write, py::arg("path"), py::arg("joints"), py::arg("parents"), py::arg("rest"),
        py::arg("placements"), py::arg("up_axis"), py::arg("frames"), py::arg("fps"),
        py::arg("scene"), py::arg("interchange"), py::arg("skins"));
}
