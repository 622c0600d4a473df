"""Writes the Blender rigs of this folder: run as
    blender -b --python make_rigs.py -- OUTPUT.dae VARIANT [OPTION=VALUE...]
with Debian's blender 3.4 (its COLLADA exporter, with default options but those given, as
Python literals: export_animation_type_selection='keys', triangulate=False, ...). VARIANT is
one of
    scaled       a three-bone armature object scaled by 2, rotated and moved, with a skinned
                 cylinder parented to it (the usual Blender set-up); bones rotate and the first
                 one moves over frames 1..20
    roll         as scaled, with bone rolls
    unit         as scaled, the armature not scaled
    nonuniform   as scaled, the armature scaled by (1, 2, 0.5)
    unparented   as scaled, the cylinder not parented to the armature (Blender then writes the
                 armature twice, with the same ids)
    objanim      as scaled, the armature object itself animated too
"""
import ast
import sys

import bpy

argv = sys.argv[sys.argv.index("--") + 1:]
out, variant = argv[0], argv[1]
options = {k: ast.literal_eval(v) for k, v in (a.split("=", 1) for a in argv[2:])}
bpy.ops.wm.read_factory_settings(use_empty=True)
scene = bpy.context.scene
scene.frame_start, scene.frame_end = 1, 20
bones = ["Hip", "Spine", "Head"]

arm_data = bpy.data.armatures.new("Rig")
arm = bpy.data.objects.new("Rig", arm_data)
scene.collection.objects.link(arm)
bpy.context.view_layer.objects.active = arm
bpy.ops.object.mode_set(mode='EDIT')
prev = None
for i, name in enumerate(bones):
    b = arm_data.edit_bones.new(name)
    b.head = (0, 0, i * 1.0)
    b.tail = (0.2 * i, 0.1, (i + 1) * 1.0)
    if variant == "roll":
        b.roll = 0.3 * (i + 1)
    if prev:
        b.parent = prev
        b.use_connect = (i == 1)
    prev = b
bpy.ops.object.mode_set(mode='OBJECT')
if variant == "nonuniform":
    arm.scale = (1.0, 2.0, 0.5)
elif variant != "unit":
    arm.scale = (2.0, 2.0, 2.0)
arm.rotation_euler = (0.3, 0.2, 0.5)
arm.location = (1, 2, 3)

bpy.ops.mesh.primitive_cylinder_add(vertices=8, radius=0.3, depth=3, location=(0, 0, 1.5))
mesh = bpy.context.active_object
mesh.name = "Body"
bpy.ops.object.mode_set(mode='EDIT')
bpy.ops.mesh.subdivide(number_cuts=4)
bpy.ops.object.mode_set(mode='OBJECT')
if variant != "unparented":
    mesh.parent = arm
    mesh.matrix_parent_inverse = arm.matrix_world.inverted()
modifier = mesh.modifiers.new("Armature", 'ARMATURE')
modifier.object = arm
for name in bones:
    mesh.vertex_groups.new(name=name)
for v in mesh.data.vertices:
    for i, name in enumerate(bones):
        w = max(0.0, 1.0 - abs((v.co.z + 1.5) - (i + 0.5)))
        if w > 0:
            mesh.vertex_groups[name].add([v.index], w, 'REPLACE')

bpy.context.view_layer.objects.active = arm
bpy.ops.object.mode_set(mode='POSE')
for f in (1, 10, 20):
    scene.frame_set(f)
    for i, pb in enumerate(arm.pose.bones):
        pb.rotation_mode = 'XYZ'
        pb.rotation_euler = (0.2 * f / 10 * (i + 1), 0.1 * i, -0.15 * f / 10)
        pb.keyframe_insert("rotation_euler", frame=f)
        if i == 0:
            pb.location = (0.05 * f, 0, 0)
            pb.keyframe_insert("location", frame=f)
bpy.ops.object.mode_set(mode='OBJECT')
if variant == "objanim":
    for f in (1, 20):
        arm.location = (1 + 0.1 * f, 2, 3)
        arm.keyframe_insert("location", frame=f)
bpy.ops.wm.collada_export(filepath=out, selected=False, include_children=False, **options)
