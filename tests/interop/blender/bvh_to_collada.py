"""Writes a BVH motion as Blender's COLLADA: run as
    blender -b --python bvh_to_collada.py -- INPUT.bvh OUTPUT.dae FRAMES
with Debian's blender 3.4: Blender's BVH importer (an armature of NODE-parented JOINT bones,
one action), then its COLLADA exporter with default options over frames 1..FRAMES.
"""
import builtins
import sys

import bpy

# Blender 3.4's BVH importer opens its file in mode 'rU', which Python 3.11 no longer takes.
_open = builtins.open
builtins.open = lambda f, mode='r', *a, **k: _open(f, mode.replace('U', ''), *a, **k)

argv = sys.argv[sys.argv.index("--") + 1:]
bpy.ops.wm.read_factory_settings(use_empty=True)
bpy.ops.import_anim.bvh(filepath=argv[0])
bpy.context.scene.frame_start, bpy.context.scene.frame_end = 1, int(argv[2])
bpy.ops.wm.collada_export(filepath=argv[1], selected=False)
