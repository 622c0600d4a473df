"""kepmo against the tool: every array of every document equals the tool's JSON report to the
last bit (numbers there carry 17 significant digits, which give every double back exactly), in
both import modes; failures give the tool's chains; writing gives convert's bytes; reads side by
side give the single-thread results; wrong arguments raise."""

import gc
import os
import pathlib
import re
import threading
import weakref

import numpy as np
import pytest

import kepmo
from conftest import CORPUS, DOCUMENTS, REPO, doc_id, run_tool, tool_report, tool_section

EXAMPLES = REPO / "examples"
DATA = REPO / "tests" / "data"


# ---- Comparing with the report ---------------------------------------------------------

def matrix_array(rows, shape):
    """Matrices of the report (16 numbers each, null for a missing one) as an array; a null
    number or matrix is NaN."""
    out = np.full(shape, np.nan)
    flat = out.reshape(-1, 16)
    for i, m in enumerate(rows):
        if m is not None:
            flat[i] = [np.nan if x is None else x for x in m]
    return out


def assert_bits(actual, expected, what):
    """Equal to the last bit; a NaN of the expectation (the report's null: not finite) matches
    any value that is not finite."""
    actual = np.asarray(actual, dtype=np.float64)
    expected = np.asarray(expected, dtype=np.float64)
    assert actual.shape == expected.shape, f"{what}: shape {actual.shape}, report {expected.shape}"
    missing = np.isnan(expected)
    assert np.array_equal(~np.isfinite(actual), missing), f"{what}: non-finite values differ"
    a = np.where(missing, 0.0, actual).view(np.int64)
    e = np.where(missing, 0.0, expected).view(np.int64)
    if not np.array_equal(a, e):
        where = np.argwhere(a != e)[0]
        raise AssertionError(f"{what}: differs at {tuple(where)}: {actual[tuple(where)]!r} against the report's "
                             f"{expected[tuple(where)]!r}")


def csr_of_calls(calls, rows):
    """The report's weight calls as compressed rows per vertex: the last call of a vertex holds."""
    last = {}
    for vertex, influences in calls:
        if 1 <= vertex <= rows:
            last[vertex - 1] = [(j, np.nan if w is None else w) for j, w in influences]
    offsets, joints, weights = [0], [], []
    for v in range(rows):
        for j, w in last.get(v, []):
            joints.append(j)
            weights.append(w)
        offsets.append(len(joints))
    return offsets, joints, weights


def assert_skin(skin, entry, joints, where):
    assert skin.id == entry["id"], where
    assert skin.texture == entry["texture"], where
    mesh = entry["mesh"]
    if mesh is None:
        assert skin.positions is None and skin.triangles is None, where
    else:
        nv = mesh["vertices"]
        assert_bits(skin.positions, np.array(mesh["positions"], dtype=float).reshape(nv, 3), f"{where} positions")
        for name, width in (("normals", 3), ("texcoords", 2)):
            rows = mesh[name]
            got = getattr(skin, name)
            if all(r is None for r in rows):
                assert got is None, f"{where} {name}: the report has none"
            else:
                expected = np.array([[np.nan] * width if r is None else r for r in rows], dtype=float)
                assert_bits(got, expected.reshape(nv, width), f"{where} {name}")
        assert skin.triangles.dtype == np.int32
        assert np.array_equal(skin.triangles, np.array(mesh["faces"], dtype=np.int64).reshape(-1, 3) - 1), \
            f"{where} triangles"
    mapping = entry.get("vertex_mapping")
    if mapping is None:
        assert skin.vertex_mapping is None, where
    else:
        got = skin.vertex_mapping
        assert len(got) == len(mapping), f"{where} vertex mapping length"
        for p, (a, e) in enumerate(zip(got, mapping)):
            assert a.dtype == np.int32 and a.tolist() == [v - 1 for v in e], f"{where} vertex mapping of position {p}"
    layer = entry["layer"]
    if layer is None:
        assert skin.weights is None, where
    else:
        rows = mesh["vertices"] if mesh is not None else max([c[0] for c in layer["weights"]], default=0)
        offsets, js, ws = csr_of_calls(layer["weights"], rows)
        o, j, w = skin.weights
        assert o.dtype == np.int64 and j.dtype == np.int32 and w.dtype == np.float64
        assert o.tolist() == offsets and j.tolist() == js, f"{where} weight offsets and joints"
        assert_bits(w, np.array(ws, dtype=float), f"{where} weights")
        assert skin.layer_vertices == layer["vertices"], where
    skeleton = entry["skeleton"]
    if skeleton is None:
        assert skin.bind_pose is None, where
    else:
        assert_bits(skin.bind_pose, matrix_array(skeleton, (len(skeleton), 4, 4)), f"{where} bind pose")


def assert_document(doc, report, skeleton, where):
    """doc against one document of the report and the report's skeleton."""
    assert doc.file == report["file"] and doc.file_id == report["id"], where
    assert doc.extended is report["extended"], where
    assert doc.console == report["console"], f"{where} console"
    assert doc.messages == report["errors"], f"{where} messages"
    unit = report["unit"]
    assert doc.unit == kepmo.Unit(unit["meter"], unit["name"], unit["recorded"]), f"{where} unit"
    assert type(doc.unit.meter) is float
    if report["frame_rate"] is None:
        assert doc.frame_rate is None, where
    else:
        assert_bits(doc.frame_rate, report["frame_rate"], f"{where} frame rate")
    if skeleton is None:
        assert doc.joints == [] and doc.parents.shape == (0,) and doc.rest.shape == (0, 4, 4), where
        assert doc.up_axis is None and doc.world().shape == (doc.frames, 0, 4, 4), where
    else:
        joints = skeleton["joints"]
        assert doc.joints == [j["name"] for j in joints], f"{where} joints"
        assert doc.parents.dtype == np.int32
        assert doc.parents.tolist() == [j["parent"] for j in joints], f"{where} parents"
        assert_bits(doc.rest, matrix_array([j["rest"] for j in joints], (len(joints), 4, 4)), f"{where} rest")
        assert doc.up_axis == skeleton["up_axis"] and doc.dof is skeleton["dof"], where
        assert doc.chain_roots.tolist() == [j["chain_root"] for j in joints], where
        assert doc.marked.tolist() == [j["marked"] for j in joints], where
    motion = report["motion"]
    if motion is None:
        assert not doc.has_motion and doc.frames == 0, where
    else:
        assert doc.has_motion and doc.frames == motion["frames"], f"{where} frames"
        frames = motion["placements"]
        shape = (len(frames), len(frames[0]) if frames else len(doc.joints), 4, 4)
        assert_bits(doc.placements, matrix_array([m for f in frames for m in f], shape), f"{where} placements")
    clips = report.get("clips", [])
    assert len(doc.clips) == len(clips), f"{where} clips"
    for clip, entry in zip(doc.clips, clips):
        what = f"{where} clip {entry['id']}"
        assert (clip.id, clip.name) == (entry["id"], entry["name"]), what
        assert_bits([clip.start, clip.end, clip.frame_rate], [entry["start"], entry["end"], entry["frame_rate"]], what)
        assert clip.frames == entry["frames"], what
        frames = entry["placements"]
        shape = (len(frames), len(doc.joints), 4, 4)
        assert_bits(clip.placements, matrix_array([m for f in frames for m in f], shape), f"{what} placements")
        if clip.frames:
            np.testing.assert_allclose(clip.world(), compose(doc.parents, clip.placements), rtol=0, atol=1e-9)
    assert len(doc.skins) == len(report["skins"]), f"{where} skins"
    for i, (skin, entry) in enumerate(zip(doc.skins, report["skins"])):
        assert_skin(skin, entry, doc.joints, f"{where} skin {i}")


def read_or_error(path, **options):
    try:
        return kepmo.read(path, **options), None
    except kepmo.ParseError as error:
        return error.document, error


MODES = [pytest.param(False, id="default"), pytest.param(True, id="extended")]


@pytest.mark.parametrize("extended", MODES)
@pytest.mark.parametrize("path", DOCUMENTS, ids=doc_id)
def test_every_array_equals_the_report(path, extended):
    report = tool_report((str(path),), extended=extended)
    entry = report["documents"][0]
    doc, error = read_or_error(str(path), extended=extended)
    if entry["parse"] == 0:
        assert error is None, f"the tool read {path}, kepmo raised {error}"
    else:
        # The failure as the tool tells it: the chain, the error stream, the section, the reason
        # a file could not be loaded, and a message that says them.
        assert error is not None, f"the tool failed on {path}, kepmo read it"
        assert error.failure_points == entry["failure_lines"]
        assert error.messages == entry["errors"]
        assert error.xml_error == entry.get("xml_error")
        assert (error.section or "") == tool_section(str(path), extended)
        assert str(path) in str(error)
        if error.failure_points:
            assert "failure points, innermost first: " + ", ".join(map(str, error.failure_points)) in str(error)
        if error.xml_error:
            assert error.xml_error in str(error)
    assert_document(doc, entry, report["skeleton"], f"{doc_id(path)} ({'extended' if extended else 'default'})")


@pytest.mark.parametrize("texcoords,dof", [(False, False), (True, True), (False, True)])
@pytest.mark.parametrize("name", ["character.dae", "character_sway.dae", "walk.dae"])
def test_import_options_equal_the_tools(name, texcoords, dof):
    path = str(EXAMPLES / name)
    report = tool_report((path,), texcoords=texcoords, dof=dof)
    doc = kepmo.read(path, texcoords=texcoords, dof=dof)
    assert_document(doc, report["documents"][0], report["skeleton"], f"{name} texcoords={texcoords} dof={dof}")
    if not texcoords:
        assert all(s.texcoords is None for s in doc.skins)


def strip_character(columns, keys):
    """A skinned strip of 2 x `columns` positions and 2 (columns - 1) triangles, each corner
    with a texture coordinate of its own (so three vertices per triangle), over two joints, the
    second moved by `keys` matrix keys. Positions have one or two influences; the weights are
    binary fractions."""
    n = 2 * columns
    positions = " ".join(f"{p // 2} {p % 2} {(p * 7) % 11}" for p in range(n))
    corners = []
    for c in range(columns - 1):
        a, b, d, e = 2 * c, 2 * c + 1, 2 * c + 2, 2 * c + 3
        corners += [a, d, b, b, d, e]
    p = " ".join(f"{v} {k}" for k, v in enumerate(corners))
    uv = " ".join(f"{k % 97} {k % 89}" for k in range(len(corners)))
    weights, vcount, v = ["1"], [], []
    for q in range(n):
        if q % 3 == 0:
            vcount.append("1")
            v += [str(q % 2), "0"]
        else:
            weights.append(str((q % 5 + 1) / 8))
            weights.append(str(1 - (q % 5 + 1) / 8))
            vcount.append("2")
            v += ["0", str(len(weights) - 2), "1", str(len(weights) - 1)]
    times = " ".join(str(f / 30) for f in range(keys))
    matrices = " ".join(f"1 0 0 0 0 1 0 0 0 0 1 {1 + f / 4} 0 0 0 1" for f in range(keys))
    return f"""<?xml version="1.0" encoding="utf-8"?>
<COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema" version="1.4.1">
  <asset><up_axis>Y_UP</up_axis></asset>
  <library_visual_scenes><visual_scene id="Scene">
    <node id="Hip" sid="hip" type="JOINT"><matrix>1 0 0 0 0 1 0 0 0 0 1 1 0 0 0 1</matrix>
      <node id="Spine" sid="spine" type="JOINT"><matrix>1 0 0 0 0 1 0 0 0 0 1 1 0 0 0 1</matrix></node>
    </node>
  </visual_scene></library_visual_scenes>
  <library_animations><animation id="a">
    <source id="a-in"><float_array id="a-in-array" count="{keys}">{times}</float_array>
      <technique_common><accessor source="#a-in-array" count="{keys}" stride="1"/></technique_common></source>
    <source id="a-out"><float_array id="a-out-array" count="{16 * keys}">{matrices}</float_array>
      <technique_common><accessor source="#a-out-array" count="{keys}" stride="16"/></technique_common></source>
    <sampler id="a-s"><input semantic="INPUT" source="#a-in"/><input semantic="OUTPUT" source="#a-out"/></sampler>
    <channel source="#a-s" target="Spine/transform"/>
  </animation></library_animations>
  <library_geometries><geometry id="strip"><mesh>
    <source id="strip-p"><float_array id="strip-p-array" count="{3 * n}">{positions}</float_array>
      <technique_common><accessor source="#strip-p-array" count="{n}" stride="3"/></technique_common></source>
    <source id="strip-t"><float_array id="strip-t-array" count="{2 * len(corners)}">{uv}</float_array>
      <technique_common><accessor source="#strip-t-array" count="{len(corners)}" stride="2"/></technique_common></source>
    <vertices id="strip-v"><input semantic="POSITION" source="#strip-p"/></vertices>
    <triangles count="{len(corners) // 3}">
      <input semantic="VERTEX" source="#strip-v" offset="0"/>
      <input semantic="TEXCOORD" source="#strip-t" offset="1"/>
      <p>{p}</p>
    </triangles>
  </mesh></geometry></library_geometries>
  <library_controllers><controller id="stripSkin"><skin source="#strip">
    <bind_shape_matrix>1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1</bind_shape_matrix>
    <source id="s-j"><Name_array id="s-j-array" count="2">hip spine</Name_array></source>
    <source id="s-b"><float_array id="s-b-array" count="32">1 0 0 0 0 1 0 0 0 0 1 -1 0 0 0 1 1 0 0 0 0 1 0 0 0 0 1 -2 0 0 0 1</float_array></source>
    <source id="s-w"><float_array id="s-w-array" count="{len(weights)}">{" ".join(weights)}</float_array></source>
    <joints><input semantic="JOINT" source="#s-j"/><input semantic="INV_BIND_MATRIX" source="#s-b"/></joints>
    <vertex_weights count="{n}">
      <input semantic="JOINT" source="#s-j" offset="0"/><input semantic="WEIGHT" source="#s-w" offset="1"/>
      <vcount>{" ".join(vcount)}</vcount>
      <v>{" ".join(v)}</v>
    </vertex_weights>
  </skin></controller></library_controllers>
</COLLADA>
"""


@pytest.mark.parametrize("extended", MODES)
def test_a_large_document_equals_the_report(tmp_path, extended):
    # Large enough that every array is filled in several pieces side by side (vertices,
    # mapping positions, weight rows, frames), with row lengths that differ between pieces.
    path = tmp_path / "strip.dae"
    path.write_text(strip_character(34000, 5000))
    report = tool_report((str(path),), extended=extended)
    doc = kepmo.read(str(path), extended=extended)
    skin = doc.skins[0]
    assert len(skin.positions) == 6 * 33999 and len(skin.vertex_mapping) == 68000 and doc.frames >= 5000
    assert_document(doc, report["documents"][0], report["skeleton"], f"strip ({'extended' if extended else 'default'})")
    # Each vertex has the influences of the position it was made from.
    offsets, joints, weights = skin.weights
    for position in (0, 1, 2, 40000, 67999):
        for vertex in skin.vertex_mapping[position]:
            row = slice(offsets[vertex], offsets[vertex + 1])
            assert joints[row].tolist() == ([position % 2] if position % 3 == 0 else [0, 1]), position


def test_one_parser_reads_clips_against_the_first_skeleton():
    walk, idle = str(EXAMPLES / "walk.dae"), str(EXAMPLES / "idle.dae")
    report = tool_report((walk, idle))
    parser = kepmo.Parser()
    a = parser.read(walk)
    b = parser.read(idle)
    for doc, entry in zip((a, b), report["documents"]):
        assert_document(doc, entry, report["skeleton"], doc.file)
    assert parser.document(idle) is b and parser.file_ids == [walk, idle]
    # A file identifier of one's own, as inspect --id gives it.
    report = tool_report((walk,), file_id="clip")
    doc = kepmo.Parser().read(walk, file_id="clip")
    assert doc.file_id == "clip"
    assert_document(doc, report["documents"][0], report["skeleton"], "walk as clip")
    with pytest.raises(KeyError):
        parser.document("clip")


# ---- World placements and deformation --------------------------------------------------

def compose(parents, local):
    """World placements, parent after parent, in plain NumPy."""
    world = np.empty_like(local)
    for j, p in enumerate(parents):
        world[..., j, :, :] = local[..., j, :, :] if p < 0 else world[..., p, :, :] @ local[..., j, :, :]
    return world


def skinned_documents():
    out = []
    for path in DOCUMENTS:
        for extended in (False, True):
            report = tool_report((str(path),), extended=extended)
            entry = report["documents"][0]
            if entry["parse"] == 0 and entry["motion"] and entry["motion"]["frames"] > 0 and any(
                    s["layer"] and s["skeleton"] and s["mesh"] for s in entry["skins"]):
                out.append(pytest.param(path, extended, id=f"{doc_id(path)}-{'extended' if extended else 'default'}"))
    return out


def test_clips_are_found_by_id():
    path = str(DATA / "anim_clips.dae")
    doc = kepmo.read(path, extended=True)
    assert [c.id for c in doc.clips] == [c["id"] for c in tool_report((path,), extended=True)["documents"][0]["clips"]]
    assert doc.clip(doc.clips[1].id) is doc.clips[1]
    with pytest.raises(KeyError):
        doc.clip("no such clip")
    # The default import reads no clips (of a document it reads, or of what a failed read left).
    for other in (path, str(EXAMPLES / "walk.dae")):
        plain, _ = read_or_error(other)
        assert plain.clips == []
        with pytest.raises(KeyError, match="extended import"):
            plain.clip("walk")
    with pytest.raises(ValueError):
        doc.clips[0].world(doc.clips[0].frames)


def test_world_composes_the_placements():
    doc = kepmo.read(str(EXAMPLES / "walk.dae"))
    world = doc.world()
    assert world.shape == doc.placements.shape
    np.testing.assert_allclose(world, compose(doc.parents, doc.placements), rtol=0, atol=1e-12)
    assert np.array_equal(doc.world(3), world[3])


@pytest.mark.parametrize("path,extended", skinned_documents())
def test_deform_is_the_linear_blend_skinning_of_the_report(path, extended):
    """deform runs the tool's SkinDeformer (the one render --deform draws with); here it is
    checked against the skinning formula worked out in NumPy from the report's numbers alone."""
    report = tool_report((str(path),), extended=extended)
    entry = report["documents"][0]
    joints = report["skeleton"]["joints"]
    parents = [j["parent"] for j in joints]
    frames = entry["motion"]["placements"]
    doc = kepmo.read(str(path), extended=extended)
    for skin, s in zip(doc.skins, entry["skins"]):
        if not (s["layer"] and s["skeleton"] and s["mesh"]):
            continue
        nv = s["mesh"]["vertices"]
        positions = np.array(s["mesh"]["positions"], dtype=float).reshape(nv, 3)
        bind_local = matrix_array(s["skeleton"], (len(joints), 4, 4))
        # The bind pose's absolute placements compose from the joint up, as the host does.
        bind = np.empty_like(bind_local)
        for j in range(len(joints)):
            m, p = bind_local[j], parents[j]
            while p >= 0:
                m = bind_local[p] @ m
                p = parents[p]
            bind[j] = m
        inverse_bind = np.linalg.inv(bind)
        offsets, js, ws = csr_of_calls(s["layer"]["weights"], nv)
        for f in sorted({0, len(frames) // 2, len(frames) - 1}):
            world = compose(parents, matrix_array([m for m in frames[f]], (len(joints), 4, 4)))
            skinning = world @ inverse_bind
            expected = np.full((nv, 3), np.nan)
            for v in range(nv):
                if offsets[v] == offsets[v + 1]:
                    continue
                acc = np.zeros(3)
                for k in range(offsets[v], offsets[v + 1]):
                    acc += ws[k] * (skinning[js[k], :3, :3] @ positions[v] + skinning[js[k], :3, 3])
                expected[v] = acc
            got = skin.deform(f)
            assert got.shape == (nv, 3)
            assert np.array_equal(np.isnan(got).any(axis=1), np.isnan(expected).any(axis=1))
            scale = max(1.0, float(np.nanmax(np.abs(expected))) if np.isfinite(expected).any() else 1.0)
            np.testing.assert_allclose(got, expected, rtol=0, atol=1e-9 * scale, equal_nan=True,
                                       err_msg=f"{doc_id(path)} skin {skin.id} frame {f}")


def test_deform_moves_the_mesh_with_the_bones():
    doc = kepmo.read(str(EXAMPLES / "character.dae"))
    skin = doc.skins[0]
    rest_like = skin.deform(0)
    bent = skin.deform(2)
    # Frame 0 is the bind pose: the mesh as read. Frame 2 bends the stalk: the tip moves.
    np.testing.assert_allclose(rest_like, skin.positions, atol=1e-12)
    assert np.abs(bent - skin.positions).max() > 0.1


# ---- Writing ---------------------------------------------------------------------------

def writable_documents():
    out = []
    for path in sorted(EXAMPLES.glob("*.dae")) + sorted(DATA.glob("writer_*.dae")) + sorted(DATA.glob("scene_*.dae")) \
            + (sorted(CORPUS.rglob("*.dae")) if CORPUS.is_dir() else []):
        out.append(pytest.param(path, id=doc_id(path)))
    return out


def without_dates(text):
    return re.sub(rb"<(created|modified)>[^<]*</\1>", b"", text)


@pytest.mark.parametrize("path", writable_documents())
def test_write_gives_converts_bytes(path, tmp_path):
    for extended in (False, True):
        doc, error = read_or_error(str(path), extended=extended)
        mine, theirs = tmp_path / "mine.dae", tmp_path / "theirs.dae"
        args = ["convert"] + (["--extended"] if extended else []) + [str(path), str(theirs)]
        converted = run_tool(*args)
        if error is not None or not doc.joints:
            assert converted.returncode != 0
            if error is None:
                with pytest.raises(ValueError, match="no joint hierarchy"):
                    kepmo.write(str(mine), doc)
            continue
        assert converted.returncode == 0, converted.stderr
        kepmo.write(mine, doc)
        assert mine.read_bytes() == theirs.read_bytes(), f"{path} extended={extended}"


def character_documents():
    """Every document with a mesh (the skinned fixtures and examples among them)."""
    out = []
    for path in DOCUMENTS:
        if any(e["parse"] == 0 and any(s["mesh"] for s in e["skins"])
               for extended in (False, True)
               for e in tool_report((str(path),), extended=extended)["documents"]):
            out.append(pytest.param(path, id=doc_id(path)))
    return out


@pytest.mark.parametrize("path", character_documents())
def test_write_with_skins_gives_convert_characters_bytes(path, tmp_path):
    for extended in (False, True):
        doc, error = read_or_error(str(path), extended=extended)
        mine, theirs = tmp_path / "mine.dae", tmp_path / "theirs.dae"
        args = ["convert", "--character"] + (["--extended"] if extended else []) + [str(path), str(theirs)]
        converted = run_tool(*args)
        if error is not None or not doc.joints:
            assert converted.returncode != 0
            continue
        if converted.returncode != 0:
            # What the writer refuses to write from the document, it refuses from the arrays.
            with pytest.raises((kepmo.WriteError, ValueError)):
                kepmo.write(mine, doc, skins=True)
            continue
        kepmo.write(mine, doc, skins=True)
        assert mine.read_bytes() == theirs.read_bytes(), f"{path} extended={extended}"
        # Without skins the same document is convert's.
        kepmo.write(mine, doc)
        run_tool("convert", *(["--extended"] if extended else []), str(path), str(theirs), check=(0,))
        assert mine.read_bytes() == theirs.read_bytes()


def test_written_skin_changes_read_back(tmp_path):
    doc = kepmo.read(str(DATA / "skin_character.dae"))
    skin = next(s for s in doc.skins if s.positions is not None and s.weights is not None)
    skin.positions[:, 1] += 3.0
    offsets, joints, weights = skin.weights
    weights[:] *= 0.5
    out = tmp_path / "changed.dae"
    kepmo.write(out, doc, skins=True)
    back = next(s for s in kepmo.read(str(out)).skins if s.positions is not None)
    np.testing.assert_allclose(np.sort(back.positions, axis=0), np.sort(skin.positions, axis=0), atol=1e-12)
    assert np.allclose(np.sort(back.weights[2]), np.sort(weights.astype(np.float32)))
    left = kepmo._kepmo.left_behind()
    assert left["allocator_blocks"] == 0 and left["motion_objects"] == 0 and left["polyhedral_objects"] == 0, left


def test_bad_skins_raise_and_write_nothing(tmp_path):
    path = str(DATA / "skin_character.dae")

    def spoil_weights_vertex(s):
        offsets, joints, weights = s.weights
        s.weights = (np.append(offsets, offsets[-1]), joints, weights)  # one row more than vertices

    def spoil(name, value):
        return lambda s: setattr(s, name, value(s))

    cases = [
        ("weights on a vertex the mesh lacks", spoil_weights_vertex, ValueError),
        ("a weight joint past the skeleton",
         lambda s: s.weights[1].__setitem__(0, len(s.bind_pose) + 4), ValueError),
        ("a negative weight joint", lambda s: s.weights[1].__setitem__(0, -1), ValueError),
        ("offsets that decrease", lambda s: s.weights[0].__setitem__(1, 10 ** 6), ValueError),
        ("a triangle on a missing vertex", lambda s: s.triangles.__setitem__((0, 0), len(s.positions)), ValueError),
        ("normals of another length", spoil("normals", lambda s: np.zeros((len(s.positions) + 1, 3))), ValueError),
        ("positions without a third column", spoil("positions", lambda s: s.positions[:, :2]), ValueError),
        ("a bind pose of other joints", spoil("bind_pose", lambda s: s.bind_pose[:-1]), ValueError),
        ("a mapping naming a vertex twice", spoil("_vertex_mapping", lambda s: [np.zeros(len(s.positions), np.int32)]),
         ValueError),
        ("a mapping missing vertices", spoil("_vertex_mapping", lambda s: [np.array([0], np.int32)]), ValueError),
        ("an id that is not text", spoil("id", lambda s: 7), TypeError),
        ("a non-finite bind pose", lambda s: s.bind_pose.__setitem__((0, 0, 0), np.nan), kepmo.WriteError),
        ("a position that is not finite", lambda s: s.positions.__setitem__((0, 0), np.inf), kepmo.WriteError),
    ]
    for name, change, error in cases:
        doc = kepmo.read(path)
        skin = next(s for s in doc.skins if s.positions is not None and s.weights is not None)
        change(skin)
        out = tmp_path / "bad.dae"
        with pytest.raises(error):
            kepmo.write(out, doc, skins=True)
        assert not out.exists(), name
    doc = kepmo.read(path)
    doc.skins.append(doc.skins[0])
    with pytest.raises(ValueError, match="two skins"):
        kepmo.write(tmp_path / "twice.dae", doc, skins=True)
    with pytest.raises(TypeError):
        kepmo.write(tmp_path / "x.dae", doc, skins=1)
    left = kepmo._kepmo.left_behind()
    assert left == {"allocator_blocks": 0, "bad_frees": 0, "motion_objects": 0, "bad_releases": 0,
                    "polyhedral_objects": 0, "bad_polyhedral_releases": 0}, left


def test_write_options_give_converts_bytes(tmp_path):
    path = str(EXAMPLES / "walk.dae")
    doc = kepmo.read(path)
    cases = [
        (dict(fps=24), ["--fps", "24"]),
        (dict(frames=3), ["--frames", "3"]),
        (dict(scene="Take 1"), ["--scene", "Take 1"]),
        (dict(interchange=True, fps=12.5), ["--interchange", "--fps", "12.5"]),
    ]
    for i, (options, args) in enumerate(cases):
        mine, theirs = tmp_path / f"mine{i}.dae", tmp_path / f"theirs{i}.dae"
        run_tool("convert", *args, path, str(theirs), check=(0,))
        kepmo.write(str(mine), doc, **options)
        assert without_dates(mine.read_bytes()) == without_dates(theirs.read_bytes()), options


def test_written_changes_read_back(tmp_path):
    doc = kepmo.read(str(EXAMPLES / "walk.dae"))
    # No frames at all: the skeleton alone (the tool's convert asks for one frame at least).
    kepmo.write(tmp_path / "still.dae", doc, frames=0)
    still = kepmo.read(str(tmp_path / "still.dae"))
    assert still.joints == doc.joints and still.parents.tolist() == doc.parents.tolist()
    doc.placements[:, 0, 0, 3] += 2.5
    out = tmp_path / "moved.dae"
    kepmo.write(out, doc)
    back = kepmo.read(str(out))
    assert back.joints == doc.joints
    np.testing.assert_allclose(back.placements, doc.placements, atol=1e-12)


def test_write_failures_raise_write_error(tmp_path):
    doc = kepmo.read(str(EXAMPLES / "walk.dae"))
    with pytest.raises(kepmo.WriteError) as error:
        kepmo.write(str(tmp_path / "no" / "such" / "dir.dae"), doc)
    assert "could not write" in str(error.value)
    assert not (tmp_path / "no").exists()
    with pytest.raises(kepmo.WriteError):
        kepmo.write(str(tmp_path), doc)  # a directory


# ---- Threads, memory, lifetimes --------------------------------------------------------

def snapshot(doc):
    arrays = [doc.parents, doc.rest, doc.placements]
    for s in doc.skins:
        arrays += [a for a in (s.positions, s.normals, s.texcoords, s.triangles, s.bind_pose) if a is not None]
        if s.weights is not None:
            arrays += list(s.weights)
    return (doc.joints, doc.console, doc.frame_rate, doc.unit, [a.tobytes() for a in arrays])


def test_eight_threads_give_the_single_thread_results():
    paths = [str(EXAMPLES / "character.dae"), str(EXAMPLES / "walk.dae"), str(DATA / "skin_character.dae"),
             str(DATA / "bad_skin_weights_nan_inf.dae"), str(DATA / "tight_arrays.dae")]
    if CORPUS.is_dir():
        paths += [str(p) for p in sorted(CORPUS.rglob("*.dae"))[:6]]
    jobs = [(p, e) for p in paths for e in (False, True)]
    expected = {}
    for p, e in jobs:
        doc, error = read_or_error(p, extended=e)
        expected[p, e] = (snapshot(doc), None if error is None else error.failure_points)
    for console in (False, True):
        results, failures = {}, []
        barrier = threading.Barrier(8)

        def work(k):
            try:
                barrier.wait()
                for i in range(3):
                    for p, e in jobs[k % len(jobs):] + jobs[:k % len(jobs)]:
                        try:
                            doc, error = kepmo.read(p, extended=e, console=console), None
                        except kepmo.ParseError as err:
                            doc, error = err.document, err
                        results[k, i, p, e] = (snapshot(doc), None if error is None else error.failure_points)
            except Exception as err:  # reported below, with the thread it happened in
                failures.append((k, err))

        threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not failures, failures
        assert len(results) == 8 * 3 * len(jobs)
        for (k, i, p, e), got in results.items():
            want = expected[p, e]
            if not console:
                # The module's console lines went to standard output rather than to the document.
                want = ((want[0][0], [], *want[0][2:]), want[1])
            assert got == want, f"thread {k} run {i}: {p} extended={e}"


def test_the_memory_limit_fails_cleanly_as_the_tools():
    path = str(EXAMPLES / "character.dae")
    for limit in (1, 4096, 8000):
        report = tool_report((path,), max_memory=limit)
        entry = report["documents"][0]
        assert entry["parse"] == 1
        with pytest.raises(kepmo.ParseError) as error:
            kepmo.read(path, max_memory=limit)
        e = error.value
        assert e.failure_points == entry["failure_lines"] and e.messages == entry["errors"]
        assert 1960 <= e.failure_points[0] <= 1964
        assert f"Import memory limit of {limit} bytes reached" in str(e)
        assert_document(e.document, entry, report["skeleton"], f"limit {limit}")
    # 0 is no limit, None the tool's default; both read the document.
    assert kepmo.read(path, max_memory=0).joints
    assert kepmo.read(path, max_memory=None).joints
    assert kepmo.DEFAULT_MAX_MEMORY > 0
    assert kepmo.read(path, max_memory=np.uint64(10 ** 9)).memory_peak > 0


def test_arrays_outlive_the_parser():
    parser = kepmo.Parser(extended=True)
    doc = parser.read(str(EXAMPLES / "character.dae"))
    copy = snapshot(doc)
    del parser
    gc.collect()
    assert snapshot(doc) == copy
    # Each array owns its numbers (itself, or through the capsule of the vector it took them
    # from): none is a view of another object.
    arrays = (doc.parents, doc.rest, doc.placements, doc.skins[0].positions, doc.skins[0].normals,
              doc.skins[0].triangles, doc.skins[0].bind_pose, doc.skins[0].weights[2])
    for a in arrays:
        assert a.base is None or type(a.base).__name__ == "PyCapsule"
        assert a.flags.writeable
    for i, a in enumerate(arrays):
        for b in arrays[i + 1:]:
            assert not np.shares_memory(a, b)


def test_a_document_let_go_of_frees_its_arrays_at_once():
    """Without the garbage collector: a document dropped frees its arrays when its last user
    goes, a skin kept alone still deforms by the document's motion, and placements given to
    the document are those its skins deform by."""
    gc.collect()
    gc.disable()
    try:
        doc = kepmo.read(str(EXAMPLES / "character.dae"))
        skin = doc.skins[0]
        last = doc.frames - 1
        bent = skin.deform(last)
        doc.placements = doc.placements[::-1].copy()
        np.testing.assert_array_equal(skin.deform(0), bent)
        held = [weakref.ref(a) for a in (doc.placements, doc.rest, skin.positions, skin.weights[0])]
        del doc
        np.testing.assert_array_equal(skin.deform(0), bent)
        assert held[2]() is not None  # the skin's own arrays stay with it
        del skin
        assert [r() for r in held] == [None] * len(held)
    finally:
        gc.enable()


# ---- Wrong arguments -------------------------------------------------------------------

def test_bad_arguments_raise(tmp_path):
    walk = str(EXAMPLES / "walk.dae")
    doc = kepmo.read(walk)
    character = kepmo.read(str(EXAMPLES / "character.dae"))
    skin = character.skins[0]
    out = str(tmp_path / "out.dae")

    def renamed(names):
        changed = kepmo.read(str(EXAMPLES / "character.dae"))
        changed.joints = names
        return changed

    cases = [
        (lambda: kepmo.read(42), TypeError),
        (lambda: kepmo.read(None), TypeError),
        (lambda: kepmo.read("a\0b.dae"), ValueError),
        (lambda: kepmo.read(""), ValueError),
        (lambda: kepmo.read(walk, extended="yes"), TypeError),
        (lambda: kepmo.read(walk, texcoords=1), TypeError),
        (lambda: kepmo.read(walk, max_memory=-1), ValueError),
        (lambda: kepmo.read(walk, max_memory=1.5), TypeError),
        (lambda: kepmo.read(walk, max_memory="1G"), TypeError),
        (lambda: kepmo.read(walk, max_memory=1 << 70), ValueError),
        (lambda: kepmo.Parser().read(walk, file_id=3), TypeError),
        (lambda: kepmo.Parser().read(walk, file_id="a\0"), ValueError),
        (lambda: kepmo.Parser().document(3), TypeError),
        (lambda: doc.world(doc.frames), ValueError),
        (lambda: doc.world(-1), ValueError),
        (lambda: doc.world(1.0), TypeError),
        (lambda: doc.world(True), TypeError),
        (lambda: skin.deform(99), ValueError),
        (lambda: skin.deform("0"), TypeError),
        (lambda: kepmo.write(out, "doc"), TypeError),
        (lambda: kepmo.write(out, doc, frames=doc.frames + 1), ValueError),
        (lambda: kepmo.write(out, doc, frames=-1), ValueError),
        (lambda: kepmo.write(out, doc, frames=2.0), TypeError),
        (lambda: kepmo.write(out, doc, fps=0), ValueError),
        (lambda: kepmo.write(out, doc, fps=float("nan")), ValueError),
        (lambda: kepmo.write(out, doc, fps=1e300), ValueError),
        (lambda: kepmo.write(out, doc, fps="24"), TypeError),
        (lambda: kepmo.write(out, doc, scene=5), TypeError),
        (lambda: kepmo.write(out, doc, scene="a\0b"), ValueError),
        (lambda: kepmo.write(out, doc, interchange=None), TypeError),
        (lambda: kepmo.write(None, doc), TypeError),
        # Joint names the written document could not carry back.
        (lambda: kepmo.write(out, renamed(["\udc80", "b", "c"])), ValueError),
        (lambda: kepmo.write(out, renamed(["a/b", "b", "c"])), ValueError),
        (lambda: kepmo.write(out, renamed(["a", "b", "a"])), ValueError),
        (lambda: kepmo.write(out, renamed([None, "Node0", "c"])), ValueError),
        (lambda: kepmo.write(out, renamed(["a\x01", "b", "c"])), ValueError),
        (lambda: kepmo.write(out, renamed(["a", b"b", "c"])), TypeError),
    ]
    for i, (call, kind) in enumerate(cases):
        with pytest.raises(kind):
            call()
    assert not os.path.exists(out)


def test_changed_arrays_are_checked_before_use(tmp_path):
    """Arrays a script changed reach the module only when they fit: wrong shapes, parents that
    are no tree, joints out of range and values of the wrong type raise, and nothing crashes."""
    out = str(tmp_path / "out.dae")

    def changed(**fields):
        doc = kepmo.read(str(EXAMPLES / "character.dae"))
        for name, value in fields.items():
            setattr(doc, name, value)
        return doc

    j = 3
    # (changed fields, what write raises, whether world and deform raise ValueError too)
    cases = [
        (dict(parents=np.array([-1, 2, 0], dtype=np.int32)), ValueError, True),
        (dict(parents=np.array([0, 0, 1], dtype=np.int32)), ValueError, True),
        (dict(parents=np.array([-1, 0], dtype=np.int32)), ValueError, True),
        (dict(parents=np.array([[-1, 0, 1]], dtype=np.int32)), ValueError, True),
        (dict(parents=np.array([-1, 0, 1 << 40])), ValueError, True),
        (dict(rest=np.zeros((j, 3, 4))), ValueError, False),
        (dict(placements=np.zeros((2, j + 1, 4, 4))), ValueError, True),
        (dict(placements=np.zeros((2, j, 16))), ValueError, True),
        (dict(joints=["a", "b"]), ValueError, False),
        (dict(joints=["a", 5, "c"]), TypeError, False),
        (dict(up_axis="W_UP"), ValueError, False),
    ]
    for fields, kind, arrays in cases:
        doc = changed(**fields)
        with pytest.raises(kind):
            kepmo.write(out, doc)
        if arrays:
            with pytest.raises(ValueError):
                doc.world()
            with pytest.raises(ValueError):
                doc.skins[0].deform(0)
    with pytest.raises(TypeError):
        kepmo.write(out, changed(placements=np.full((2, j, 4, 4), "x", dtype=object)))
    assert not os.path.exists(out)

    # The weights of a skin: joints past the skeleton leave their vertices unplaced (NaN);
    # offsets that do not fit raise.
    doc = kepmo.read(str(EXAMPLES / "character.dae"))
    skin = doc.skins[0]
    offsets, joints, weights = skin.weights
    skin.weights = (offsets, np.full_like(joints, 7), weights)
    assert np.isnan(skin.deform(1)).all()
    skin.weights = (offsets, np.full_like(joints, 1 << 20), weights)
    with pytest.raises(ValueError):
        skin.deform(1)
    for bad in (offsets[:-1], offsets[::-1].copy(), offsets + 1):
        skin.weights = (bad, joints, weights)
        with pytest.raises(ValueError):
            skin.deform(1)
    skin.weights = (offsets, joints, weights[:-1])
    with pytest.raises(ValueError):
        skin.deform(1)


def test_missing_and_unreadable_files_raise_parse_error(tmp_path):
    for path in (tmp_path / "missing.dae", tmp_path):
        report = tool_report((str(path),))
        with pytest.raises(kepmo.ParseError) as error:
            kepmo.read(path)
        assert error.value.xml_error == report["documents"][0].get("xml_error")
        assert error.value.xml_error
        assert error.value.failure_points == report["documents"][0]["failure_lines"]


def test_one_parser_shared_by_threads_takes_turns():
    """Calls on one parser from several threads take turns (one parser is for one thread at a
    time in C++): each document comes out as it does alone."""
    walk, idle = str(EXAMPLES / "walk.dae"), str(EXAMPLES / "idle.dae")
    alone = {p: snapshot(kepmo.Parser().read(walk if p == "w" else idle)) for p in ("w", "i")}
    parser = kepmo.Parser()
    parser.read(walk, file_id="first")  # the skeleton both are read against
    results, failures = [], []

    def work(k):
        try:
            for i in range(10):
                which = "w" if (k + i) % 2 else "i"
                doc = parser.read(walk if which == "w" else idle, file_id=f"{k}-{i}")
                results.append((which, snapshot(doc)))
        except Exception as err:
            failures.append(err)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures and len(results) == 40
    for which, got in results:
        assert got == alone[which]
    assert len(parser.file_ids) == 41


def test_nothing_is_left_behind():
    """Every host the package makes (a parser per read, the rigs of world, deform and write, the
    writer) gives back all it took: the host layer's own ledgers, summed over every host made so
    far in this run, are zero, and no polyhedral object outlives its parser."""
    for path in DOCUMENTS[:40]:
        for extended in (False, True):
            doc, _ = read_or_error(str(path), extended=extended)
            if doc.frames:
                doc.world()
                for skin in doc.skins:
                    try:
                        skin.deform(0)
                    except ValueError:
                        pass
    gc.collect()
    left = kepmo._kepmo.left_behind()
    assert left == {"allocator_blocks": 0, "bad_frees": 0, "motion_objects": 0, "bad_releases": 0,
                    "polyhedral_objects": 0, "bad_polyhedral_releases": 0}, left


def test_the_gil_is_let_go_while_a_document_is_read(tmp_path):
    """A reader thread reads a named pipe, and so waits inside the module for a writer; this
    thread can run on and be that writer only while the reader has let the GIL go. (Should the
    reader keep it, a helper process writes the document after a while, so that the test fails
    rather than hangs.)"""
    import errno
    import subprocess

    walk = EXAMPLES / "walk.dae"
    fifo = tmp_path / "walk.dae"
    os.mkfifo(fifo)
    helper = subprocess.Popen(["sh", "-c", 'sleep 30; exec cat "$0" > "$1"', str(walk), str(fifo)])
    result = {}
    reader = threading.Thread(target=lambda: result.setdefault("doc", kepmo.read(str(fifo), console=False)))
    reader.start()
    wrote = False
    try:
        while reader.is_alive() and not wrote:
            try:
                fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as error:
                if error.errno != errno.ENXIO:  # no reader has the pipe open yet
                    raise
                threading.Event().wait(0.001)
                continue
            os.set_blocking(fd, True)
            with os.fdopen(fd, "wb") as pipe:
                pipe.write(walk.read_bytes())
            wrote = True
        reader.join()
    finally:
        helper.kill()
        helper.wait()
    assert wrote, "the reader kept the GIL while it waited for the document"
    assert snapshot(result["doc"])[0] == kepmo.read(str(walk)).joints
