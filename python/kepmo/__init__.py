"""kepmo: COLLADA documents of articulated figures, read and written from Python.

The package is a thin layer over the COLLADA module (``KEPMOColladaParser``,
``KEPMOColladaWriter``) and its host layer: every number is the module's, copied into NumPy
arrays that Python owns, so a script, the ``kepmo-collada`` tool's JSON report and a C++ host
agree to the last bit. See docs/python.md for every name.

    import kepmo
    doc = kepmo.read("walk.dae")
    print(doc.joints, doc.placements.shape)
    kepmo.write("again.dae", doc)
"""

import collections
import operator
import os
import re
import threading

import numpy as np

from . import _kepmo

__all__ = [
    "DEFAULT_MAX_MEMORY",
    "Clip",
    "Document",
    "ParseError",
    "Parser",
    "Skin",
    "Unit",
    "WriteError",
    "read",
    "write",
]

#: The import's memory limit in bytes when ``max_memory`` is None: the tool's default, a quarter
#: of the machine's physical memory (0, no limit, when that cannot be told).
DEFAULT_MAX_MEMORY = _kepmo.DEFAULT_MAX_MEMORY

#: The length unit a document records: its value in meters, its name, and whether the document
#: records one at all (when not: 1.0, "meter", False, COLLADA's default).
Unit = collections.namedtuple("Unit", ["meter", "name", "recorded"])

_UP_AXES = {"X_UP": 0, "Y_UP": 1, "Z_UP": 2}


class ParseError(Exception):
    """A document that did not import.

    Attributes: ``failure_points`` (the chain of failure points, innermost first, as
    docs/failure-points.md numbers them), ``messages`` (every line of the module's error stream,
    in order), ``section`` (what the import was reading, told from the outermost point; None
    when unknown), ``xml_error`` (why the file could not be loaded: missing, unreadable, not
    well-formed; None otherwise), ``file``, ``file_id``, ``console`` (what the module printed),
    and ``document``: what the sections read before the failure left (a Document).
    """

    def __init__(self, message, *, file, file_id, failure_points, messages, section, xml_error, console,
                 document):
        super().__init__(message)
        self.file = file
        self.file_id = file_id
        self.failure_points = failure_points
        self.messages = messages
        self.section = section
        self.xml_error = xml_error
        self.console = console
        self.document = document


class WriteError(Exception):
    """A document that could not be written (nothing was left at the path that was not there
    before). ``path`` is the path, ``console`` what the writer printed."""

    def __init__(self, message, *, path, console):
        super().__init__(message)
        self.path = path
        self.console = console


def _bool(value, name):
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, not {type(value).__name__}")
    return bool(value)


def _memory(max_memory):
    if max_memory is None:
        return DEFAULT_MAX_MEMORY
    if isinstance(max_memory, (bool, np.bool_)):
        raise TypeError("max_memory must be a whole number of bytes or None, not bool")
    try:
        n = operator.index(max_memory)
    except TypeError:
        raise TypeError(f"max_memory must be a whole number of bytes or None, not {type(max_memory).__name__}") from None
    if n < 0:
        raise ValueError(f"max_memory must not be negative (0 sets no limit), not {n}")
    if n >= 1 << 64:
        raise ValueError(f"max_memory {n} is too large")
    return n


def _path(path):
    if not isinstance(path, (str, bytes, os.PathLike)):
        raise TypeError(f"the path must be str, bytes or os.PathLike, not {type(path).__name__}")
    return path


def _frame_index(frame, frames):
    if isinstance(frame, (bool, np.bool_)):
        raise TypeError("frame must be an integer, not bool")
    try:
        f = operator.index(frame)
    except TypeError:
        raise TypeError(f"frame must be an integer, not {type(frame).__name__}") from None
    if not 0 <= f < frames:
        if frames == 0:
            raise ValueError(f"frame {f} is out of range: the motion has no frames")
        raise ValueError(f"frame {f} is out of range: the motion has {frames} frame{'s' if frames != 1 else ''} "
                         f"(0 to {frames - 1})")
    return f


def _ints(values, name, dtype=np.int32):
    """An integer array for the module: integers only, each within the module's type."""
    a = np.asarray(values)
    if a.dtype.kind not in "iub":
        raise TypeError(f"{name} must hold integers, not {a.dtype}")
    info = np.iinfo(dtype)
    if a.size and (a.min() < info.min or a.max() > info.max):
        raise ValueError(f"{name} holds values outside {info.min} to {info.max}")
    return np.ascontiguousarray(a, dtype=dtype)


def _floats(values, name):
    """A float64 array for the module: numbers only."""
    a = np.asarray(values)
    if a.dtype.kind not in "iubf":
        raise TypeError(f"{name} must hold real numbers, not {a.dtype}")
    return np.ascontiguousarray(a, dtype=np.float64)


class _Figure:
    """The joints, parents and placements of a document, shared by the document and its skins
    and clips: they refer to this and not to the document, so that a document that is let go
    of frees its arrays at once instead of waiting for the garbage collector's cycle search
    (reading documents in a loop then needs one document's memory, not dozens)."""

    __slots__ = ("joints", "parents", "placements")

    def __init__(self, joints, parents, placements):
        self.joints = joints
        self.parents = parents
        self.placements = placements


def _figure_attribute(name, doc):
    def get(self):
        return getattr(self._figure, name)

    def set(self, value):
        setattr(self._figure, name, value)

    return property(get, set, doc=doc)


class Skin:
    """One entry of a document's skin container: a mesh, its weights and bind pose.

    ``positions`` float64 (V, 3); ``normals`` (V, 3) or None; ``texcoords`` (V, 2) or None (rows
    of NaN for vertices that lack one while others have it); ``triangles`` int32 (T, 3), 0-based
    vertex indices; all four None when the entry has no mesh. ``vertex_mapping``: per COLLADA
    position, an int32 array of the 0-based vertices made from it (None without a mapping).
    ``weights``: (offsets int64 (V+1,), joints int32 (N,), weights float64 (N,)), the influences
    of vertex v being ``joints[offsets[v]:offsets[v+1]]`` (None without a skin layer).
    ``bind_pose``: float64 (J, 4, 4), the bind-pose skeleton's placements relative to the parent
    (None without one; NaN for a joint it lacks).
    """

    def __init__(self, data, figure):
        self._figure = figure
        self.id = data["id"]
        self.texture = data["texture"]
        self.positions = data["positions"]
        self.normals = data["normals"]
        self.texcoords = data["texcoords"]
        self.triangles = data["triangles"]
        self._mapping = data["mapping"]
        self._vertex_mapping = None
        self.weights = data["weights"]
        self.layer_vertices = data["layer_vertices"]
        self.influences = data["influences"]
        self.bind_pose = data["bind_pose"]

    @property
    def vertex_mapping(self):
        """Per COLLADA position, the int32 array of the 0-based mesh vertices made from it."""
        if self._mapping is None:
            return None
        if self._vertex_mapping is None:
            offsets, vertices = self._mapping
            self._vertex_mapping = np.split(vertices, offsets[1:-1])
        return self._vertex_mapping

    def deform(self, frame):
        """The mesh's positions at ``frame`` by linear blend skinning: float64 (V, 3).

        Each vertex is moved by its weighted joints' world placements times the inverse of their
        placements in the bind pose, as ``kepmo-collada render --deform`` draws it; weights are
        used as read (not normalised). A vertex without influences, or with one on a joint
        without a finite placement, is a row of NaN.
        """
        figure = self._figure
        f = _frame_index(frame, int(figure.placements.shape[0]))
        if self.positions is None:
            raise ValueError(f"skin {self.id!r} has no mesh to deform")
        if self.weights is None:
            raise ValueError(f"skin {self.id!r} has no skin weights: nothing binds its mesh to the joints")
        if self.bind_pose is None or len(self.bind_pose) != len(figure.joints):
            raise ValueError(f"skin {self.id!r} has no bind-pose skeleton of the document's skeleton")
        offsets, joints, weights = self.weights
        placements = _floats(figure.placements, "placements")
        if placements.ndim != 4:
            raise ValueError(f"placements must have shape (F, J, 4, 4), not {placements.shape}")
        return _kepmo.deform(_ints(figure.parents, "parents"), placements[f], _floats(self.bind_pose, "bind_pose"),
                             _floats(self.positions, "positions"), _ints(offsets, "weight offsets", np.int64),
                             _ints(joints, "weight joints"), _floats(weights, "weights"))

    def __repr__(self):
        v = 0 if self.positions is None else len(self.positions)
        t = 0 if self.triangles is None else len(self.triangles)
        return f"<kepmo.Skin {self.id!r}: {v} vertices, {t} triangles>"


class Clip:
    """An animation clip of a document (``library_animation_clips``, read by the extended
    import): a motion of its own over the clip's time span, of the document's joints.

    ``id`` (the clip's id, else its name, else "clip-N"; unique in the document), ``name`` (""
    when it has none), ``start`` and ``end`` (its time span in seconds), ``frame_rate`` (the
    rate its frames stand at), ``placements`` float64 (F, J, 4, 4) relative to the parent,
    ``frames``; ``world(frame=None)`` as Document.world.
    """

    def __init__(self, data, figure):
        self._figure = figure
        self.id = data["id"]
        self.name = data["name"]
        self.start = data["start"]
        self.end = data["end"]
        self.frame_rate = data["frame_rate"]
        self.has_motion = data["has_motion"]
        placements = data["placements"]
        if placements.shape[1] != len(figure.joints):
            placements = np.zeros((0, len(figure.joints), 4, 4))
        self.placements = placements

    @property
    def frames(self):
        """The clip's frame count."""
        return int(self.placements.shape[0])

    def world(self, frame=None):
        """World placements of the clip's frames: (F, J, 4, 4), or (J, 4, 4) for one frame."""
        return _world(self._figure.parents, self.placements, frame)

    def __repr__(self):
        return f"<kepmo.Clip {self.id!r}: {self.frames} frames at {self.frame_rate:g} fps>"


def _world(parents, placements, frame):
    parents = _ints(parents, "parents")
    placements = _floats(placements, "placements")
    if frame is None:
        return _kepmo.world(parents, placements)
    f = _frame_index(frame, int(placements.shape[0]) if placements.ndim else 0)
    return _kepmo.world(parents, placements[f:f + 1])[0]


class Document:
    """What one document gave: the skeleton, the motion, the skins.

    ``joints`` (names, in the skeleton's order; None for a joint without one), ``parents`` int32
    (J,) with -1 for the root, ``rest`` float64 (J, 4, 4) each joint's rest placement relative to
    its parent, ``placements`` float64 (F, J, 4, 4) every frame's placements relative to the
    parent, ``frames``, ``frame_rate`` (None when the document records none), ``unit`` (a
    Unit), ``up_axis`` ("X_UP", "Y_UP" or "Z_UP"), ``extended`` (read by the extended import),
    ``console`` (what the module printed while reading), ``skins`` (list of Skin), ``clips``
    (list of Clip: the animation clips, read by the extended import). Matrices are
    row-major: rotation in rows and columns 0-2, translation in column 3.
    """

    def __init__(self, data):
        skeleton = data["skeleton"]
        self.file = data["file"]
        self.file_id = data["file_id"]
        self.extended = data["extended"]
        self.console = data["console"]
        self.messages = data["messages"]
        self.unit = Unit(*data["unit"])
        self.frame_rate = data["frame_rate"]
        self.has_motion = data["has_motion"]
        self.memory_peak = data["memory_peak"]
        self.up_axis = skeleton["up_axis"]
        self.dof = skeleton["dof"]
        self._figure = _Figure(skeleton["joints"], skeleton["parents"], None)
        self.rest = skeleton["rest"]
        self.chain_roots = skeleton["chain_roots"]
        self.marked = skeleton["marked"]
        placements = data["placements"]
        if placements.shape[1] != len(self.joints):
            # A motion of another skeleton than the parser's (not made by the module): no frames
            # can be given against these joints.
            placements = np.zeros((0, len(self.joints), 4, 4))
        self.placements = placements
        self.skins = [Skin(s, self._figure) for s in data["skins"]]
        self.clips = [Clip(c, self._figure) for c in data["clips"]]

    joints = _figure_attribute("joints", "The joint names, in the skeleton's order.")
    parents = _figure_attribute("parents", "int32 (J,): each joint's parent, -1 for the root.")
    placements = _figure_attribute("placements", "float64 (F, J, 4, 4): every frame's placements relative to the parent.")

    @property
    def frames(self):
        """The motion's frame count (0 without a motion)."""
        return int(self.placements.shape[0])

    def world(self, frame=None):
        """World placements: (F, J, 4, 4), or (J, 4, 4) for one frame.

        Each joint's placement composed with its ancestors', as the tool composes them (NaN for a
        joint without a finite placement and everything below it).
        """
        return _world(self.parents, self.placements, frame)

    def clip(self, clip_id):
        """The clip whose id is ``clip_id`` (KeyError when there is none)."""
        for c in self.clips:
            if c.id == clip_id:
                return c
        raise KeyError(f"{self.file_id} has no clip {clip_id!r}" + (
            "" if self.clips else " (it has none" + ("" if self.extended else "; clips are read by the extended import")
            + ")"))

    def joint(self, name):
        """The index of the joint called ``name`` (ValueError when there is none)."""
        try:
            return self.joints.index(name)
        except ValueError:
            raise ValueError(f"no joint called {name!r}") from None

    def __repr__(self):
        return (f"<kepmo.Document {self.file_id!r}: {len(self.joints)} joints, {self.frames} frames, "
                f"{len(self.skins)} skins>")


def _raise_parse_error(data):
    file = data["file"]
    xml_error = data["xml_error"]
    section = data["section"]
    points = list(data["failure_points"])
    if xml_error is not None:
        message = f"{file} could not be loaded: {xml_error}"
    else:
        message = f"{file} did not parse" + (f", {section}" if section else "")
    lines = [m for m in data["messages"] if not m.startswith("ColladaParser.m/src/KEPMOColladaParser.cpp:")]
    if lines:
        message += ": " + "; ".join(lines)
    if points:
        message += "; failure points, innermost first: " + ", ".join(str(p) for p in points)
        if data["innermost_meaning"] and data["innermost_meaning"] != section:
            message += f" ({points[0]}: {data['innermost_meaning']})"
    raise ParseError(message, file=file, file_id=data["file_id"], failure_points=points,
                     messages=list(data["messages"]), section=section, xml_error=xml_error,
                     console=list(data["console"]), document=Document(data))


class Parser:
    """Several documents through one parser, as a host reads them: the first document with a
    joint hierarchy gives the skeleton, and later ones are read against it (clips of one rig).

    One parser is for one thread at a time (calls from several threads take turns); give each
    thread its own to read side by side.
    """

    def __init__(self, extended=False, texcoords=True, dof=False, max_memory=None, console=True):
        self.extended = _bool(extended, "extended")
        self.texcoords = _bool(texcoords, "texcoords")
        self.dof = _bool(dof, "dof")
        self.max_memory = _memory(max_memory)
        self.console = _bool(console, "console")
        self._parser = _kepmo.Parser(self.extended, self.texcoords, self.dof, self.max_memory)
        self._documents = {}
        self._lock = threading.Lock()

    def read(self, path, file_id=None):
        """Reads one document under ``file_id`` (default: the path as given) and returns its
        Document; raises ParseError when it does not import. A file identifier read again
        replaces the earlier document."""
        _path(path)
        if file_id is not None and not isinstance(file_id, str):
            raise TypeError(f"file_id must be str or None, not {type(file_id).__name__}")
        data = self._parser.read(path, file_id, self.console)
        doc = Document(data)
        with self._lock:
            self._documents.pop(doc.file_id, None)
            if data["parsed"]:
                self._documents[doc.file_id] = doc
        if not data["parsed"]:
            _raise_parse_error(data)
        return doc

    def document(self, file_id):
        """The Document last read under ``file_id`` (KeyError when none was, or it failed)."""
        if not isinstance(file_id, str):
            raise TypeError(f"file_id must be str, not {type(file_id).__name__}")
        with self._lock:
            try:
                return self._documents[file_id]
            except KeyError:
                raise KeyError(f"no document was read under {file_id!r}") from None

    @property
    def file_ids(self):
        """The file identifiers of the documents read, in reading order."""
        with self._lock:
            return list(self._documents)


def read(path, extended=False, texcoords=True, dof=False, max_memory=None, console=True):
    """Reads one document and returns its Document; raises ParseError when it does not import.

    ``extended``: the extended import (documents of Blender, Maya, 3ds Max, Assimp);
    ``texcoords``: texture coordinates read and one mesh vertex per triangle corner (False: one
    vertex per position); ``dof``: a DOF skeleton description; ``max_memory``: bytes the import
    may take (``SetMemoryLimit``; None for the tool's default, 0 for no limit); ``console``: the
    module's console lines caught into ``Document.console`` (reads that catch them take turns,
    since they come on the process's standard output; False lets reads run side by side and the
    lines go to standard output).
    """
    return Parser(extended=extended, texcoords=texcoords, dof=dof, max_memory=max_memory,
                  console=console).read(path)


# Characters an XML 1.0 document cannot hold, even as references (tab, line feed and carriage
# return it can: the writer writes them as references).
_NOT_IN_XML = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff]")


def _check_joint_names(joints):
    """Joint names that the written document carries back: text that UTF-8 and XML can hold,
    without '/' (a channel target ends the joint's id at the first one), each joint's id once
    (a joint without a name is written as NodeI, I its index)."""
    seen = {}
    for i, name in enumerate(joints):
        if name is not None and not isinstance(name, str):
            raise TypeError(f"joint names must be str or None, not {type(name).__name__} (joint {i})")
        if name is not None:
            name.encode("utf-8")  # UnicodeEncodeError, a ValueError, for lone surrogates
            if _NOT_IN_XML.search(name):
                raise ValueError(f"joint {i}'s name {name!r} holds a character an XML document cannot hold")
            if "/" in name:
                raise ValueError(f"joint {i}'s name {name!r} holds '/', which would end its animation's target")
        written = name if name is not None else f"Node{i}"
        if written in seen:
            raise ValueError(f"joints {seen[written]} and {i} would both be written as {written!r}")
        seen[written] = i


def _skin_arrays(skin):
    """One skin as the module takes it: its arrays as they are now (a changed array is written
    changed), the vertex mapping as compressed rows."""
    if not isinstance(skin, Skin):
        raise TypeError(f"doc.skins must hold kepmo.Skin objects, not {type(skin).__name__}")
    for name in ("id", "texture"):
        value = getattr(skin, name)
        if not isinstance(value, str):
            raise TypeError(f"a skin's {name} must be str, not {type(value).__name__}")
        value.encode("utf-8")
        if "\0" in value:
            raise ValueError(f"skin {skin.id!r}: its {name} holds a NUL character")
    mapping = None
    if skin._vertex_mapping is not None:
        lists = [_ints(v, "vertex_mapping").reshape(-1) for v in skin._vertex_mapping]
        offsets = np.zeros(len(lists) + 1, dtype=np.int64)
        offsets[1:] = np.cumsum([len(v) for v in lists]) if lists else []
        vertices = np.concatenate(lists) if lists else np.zeros(0, dtype=np.int32)
        mapping = (offsets, vertices.astype(np.int32))
    elif skin._mapping is not None:
        mapping = (_ints(skin._mapping[0], "mapping offsets", np.int64), _ints(skin._mapping[1], "vertex_mapping"))
    weights = None
    if skin.weights is not None:
        if len(skin.weights) != 3:
            raise ValueError(f"skin {skin.id!r}: weights must be (offsets, joints, weights)")
        offsets, joints, values = skin.weights
        weights = (_ints(offsets, "weight offsets", np.int64), _ints(joints, "weight joints"),
                   _floats(values, "weights"))

    def floats(name):
        a = getattr(skin, name)
        return None if a is None else _floats(a, name)

    return {"id": skin.id, "texture": skin.texture, "positions": floats("positions"), "normals": floats("normals"),
            "texcoords": floats("texcoords"),
            "triangles": None if skin.triangles is None else _ints(skin.triangles, "triangles"),
            "mapping": mapping, "weights": weights, "bind_pose": floats("bind_pose")}


def write(path, doc, fps=None, frames=None, scene=None, interchange=False, skins=False):
    """Writes the motion of ``doc`` as a COLLADA 1.4.1 document, as ``kepmo-collada convert``
    does (with ``skins``, also its skins, as ``convert --character`` does: each skin with a
    mesh becomes a geometry, with weights a controller bound to the joints): the joints, their rest placements and ``frames`` frames (default: all) of
    ``doc.placements`` at ``fps`` frames per second (default: the document's frame rate, 30 when
    it records none), under the visual scene name ``scene`` (default "Scene"); ``interchange``
    adds the asset dates and the scene element. The arrays are written as they are now, so a
    changed ``doc.placements`` is written changed. Raises WriteError when the file cannot be
    written, ValueError or TypeError for arguments that do not fit, joint names among them that
    the document could not carry back (see docs/python.md)."""
    _path(path)
    if not isinstance(doc, Document):
        raise TypeError(f"doc must be a kepmo.Document, not {type(doc).__name__}")
    interchange = _bool(interchange, "interchange")
    skins = _bool(skins, "skins")
    if scene is None:
        scene = "Scene"
    if not isinstance(scene, str):
        raise TypeError(f"scene must be str or None, not {type(scene).__name__}")
    available = doc.frames
    if frames is None:
        frames = available
    else:
        if isinstance(frames, (bool, np.bool_)):
            raise TypeError("frames must be an integer or None, not bool")
        try:
            frames = operator.index(frames)
        except TypeError:
            raise TypeError(f"frames must be an integer or None, not {type(frames).__name__}") from None
        if frames < 0:
            raise ValueError(f"frames must not be negative, not {frames}")
        if frames > available:
            raise ValueError(f"the document has {available} frame{'s' if available != 1 else ''}; "
                             f"cannot write {frames}")
    if fps is None:
        fps = doc.frame_rate if doc.frame_rate is not None else 30.0
    if isinstance(fps, (bool, np.bool_)) or not isinstance(fps, (int, float, np.integer, np.floating)):
        raise TypeError(f"fps must be a number or None, not {type(fps).__name__}")
    if not np.isfinite(fps) or fps <= 0 or fps > np.finfo(np.float32).max or np.float32(fps) <= 0:
        raise ValueError(f"fps must be a positive number, not {fps}")
    if len(doc.joints) == 0:
        raise ValueError(f"{doc.file_id} holds no joint hierarchy, so there is no motion to write")
    if doc.up_axis not in _UP_AXES:
        raise ValueError(f"up_axis must be one of X_UP, Y_UP, Z_UP, not {doc.up_axis!r}")
    _check_joint_names(doc.joints)
    ok, console = _kepmo.write(path, list(doc.joints), _ints(doc.parents, "parents"), _floats(doc.rest, "rest"),
                               _floats(doc.placements, "placements"),
                               _UP_AXES[doc.up_axis], frames, float(fps), scene, interchange,
                               [_skin_arrays(s) for s in doc.skins] if skins else None)
    if not ok:
        detail = "; ".join(console)
        raise WriteError(f"could not write {os.fsdecode(path)}" + (f": {detail}" if detail else ""), path=path,
                         console=console)
