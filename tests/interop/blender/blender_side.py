"""Blender's side of the Blender checks (blender_check.cpp runs it). Run as
    blender -b --factory-startup -noaudio --python blender_side.py -- \
        IN.dae REPORT.txt EXPORT.dae UP FPS FIRST LAST K=AT...
with Debian's Blender 3.4. It imports IN with Blender's COLLADA importer, writes to REPORT what
Blender made of it (armatures and bones, meshes, images) and, at every FRAME (frames of the
document's motion, 0-based, at Blender's frame AT), the world position of every vertex of every
mesh as Blender's evaluated depsgraph gives it (the armature modifiers applied), then exports
the scene with Blender's COLLADA exporter to EXPORT, Blender's frames FIRST to LAST sampled one
by one.

Importer options, so that what Blender shows is what the document says:
- import_units=False: no rescaling to Blender's metres; positions stay in document units (the
  checker compares them with ours, which the import does not rescale either). Blender still turns
  a Y_UP or X_UP document to its Z up, on the root objects; the checker turns our positions alike.
- fix_orientation=False, find_chains=False, auto_connect=False: the bones' heads and rest
  matrices are the joints' own, no bone is re-aimed or connected to another, so that the
  skeleton Blender exports is the document's (re-aiming changes every exported joint matrix).
  Blender has no leaf-bone option in 3.4's COLLADA importer; min_chain_length stays at 0.
- keep_bind_info=False (and on the export): Blender binds to its own bones and writes inverse
  bind matrices from them. With the bind information kept, the exporter writes the document's
  bind matrices beside joint matrices of Blender's own bone frames (which need not be the
  joints': Blender aims a bone along its own Y axis), and a rig whose bones Blender re-aims then
  reads back deformed elsewhere than Blender shows it.
The scene's frame rate is the document's (FPS, as fps / fps_base), so that the importer puts the
key at time t on frame t * FPS: frame k of our motion, at the first key's time t0 + k / FPS, is
Blender's frame t0 * FPS + k (a fraction of a frame is set as Blender's subframe).

UP is the document's up axis (X, Y or Z), for the export (below).

Exporter options: the modifiers are not applied (else the mesh would be written deformed at the
current frame, and skinned a second time by the reader), every frame is sampled (sampling_rate
1, matrices), triangles are written, the bind information is kept, no global turn is applied.

REPORT is a text of tab-separated lines:
    import  <result>
    armature  <object name>
    bone  <armature>  <bone name>  <parent bone name or ->
    mesh  <object name>  <triangles>  <vertices>   (Blender's triangulation of its polygons)
    image  <name>  <file path>
    frame  <k>                        (k of the K=AT arguments)
    v  <x>  <y>  <z>                  (per vertex of every mesh at frame k, world space)
    export  <result>
    end
"""
import math
import sys

import bpy
import mathutils

argv = sys.argv[sys.argv.index("--") + 1:]
source, report, export = argv[0], argv[1], argv[2]
up = argv[3]
fps, first, last = float(argv[4]), int(argv[5]), int(argv[6])
frames = [(int(k), float(at)) for k, at in (a.split("=", 1) for a in argv[7:])]

bpy.ops.wm.read_factory_settings(use_empty=True)
scene = bpy.context.scene
whole = max(1, round(fps))
scene.render.fps = whole
scene.render.fps_base = whole / fps

out = open(report, "w")


def line(*fields):
    out.write("\t".join(str(f) for f in fields) + "\n")


result = bpy.ops.wm.collada_import(filepath=source, import_units=False, fix_orientation=False, find_chains=False,
                                   auto_connect=False, min_chain_length=0, keep_bind_info=False)
line("import", ",".join(sorted(result)))
if "FINISHED" not in result:
    out.close()
    sys.exit(0)

meshes = sorted((o for o in scene.objects if o.type == "MESH"), key=lambda o: o.name)
for o in sorted(scene.objects, key=lambda o: o.name):
    if o.type == "ARMATURE":
        line("armature", o.name)
        for b in o.data.bones:
            line("bone", o.name, b.name, b.parent.name if b.parent else "-")
for o in meshes:
    o.data.calc_loop_triangles()
    line("mesh", o.name, len(o.data.loop_triangles), len(o.data.vertices))
for image in bpy.data.images:
    line("image", image.name, image.filepath)

for k, at in frames:
    whole_frame = int(math.floor(at + 1e-6))
    scene.frame_set(whole_frame, subframe=max(0.0, at - whole_frame))
    depsgraph = bpy.context.evaluated_depsgraph_get()
    line("frame", k)
    for o in meshes:
        evaluated = o.evaluated_get(depsgraph)
        mesh = evaluated.to_mesh()
        world = evaluated.matrix_world
        for v in mesh.vertices:
            p = world @ v.co
            out.write("v\t%.9g\t%.9g\t%.9g\n" % (p.x, p.y, p.z))
        evaluated.to_mesh_clear()

# Blender's exporter writes the inverse bind matrices in world space but the bind shape relative to
# the armature object, so that a skin under a turned armature reads back unturned (as COLLADA
# skins it) while the joints are turned. The turn the importer gave the root objects (UP: the
# document's up axis) is taken back before the export, so that Blender writes the character in
# the document's own coordinates.
if up in ("X", "Y"):
    turn = mathutils.Matrix(((1, 0, 0), (0, 0, -1), (0, 1, 0))) if up == "Y" else \
        mathutils.Matrix(((0, 0, -1), (0, 1, 0), (1, 0, 0)))
    back = turn.inverted().to_4x4()
    for o in scene.objects:
        if o.parent is None:
            o.matrix_world = back @ o.matrix_world
scene.frame_start, scene.frame_end = first, last
scene.frame_set(first)
result = bpy.ops.wm.collada_export(filepath=export, apply_modifiers=False, selected=False, include_children=True,
                                   include_armatures=True, include_animations=True, include_all_actions=False,
                                   export_animation_type_selection="sample", sampling_rate=1, keep_keyframes=False,
                                   export_animation_transformation_type_selection="matrix",
                                   export_object_transformation_type_selection="matrix",
                                   deform_bones_only=False, triangulate=True, keep_bind_info=False,
                                   apply_global_orientation=False, use_texture_copies=False, limit_precision=False)
line("export", ",".join(sorted(result)))
line("end")
out.close()
