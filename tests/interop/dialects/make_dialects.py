"""Writes the animation documents of this folder (the others are written by hand), in the forms
the exporters named below write them:
    /usr/bin/python3 make_dialects.py FOLDER

matrix-elements.dae
    Baked matrices animated element by element, as ColladaMaya's and the FBX exporter's
    "bake matrices" write them: each joint has one <matrix sid="transform"> and sixteen
    channels, node/transform(i)(j) for column i of row j, every element included (the bottom
    row's keys are 0 0 0 1). A three-joint chain whose joints turn about slanted axes and move,
    over five keys at 24 per second, so that the rotations' off-diagonal elements and the
    translation column change.
clips-max.dae
    Animation clips as OpenCOLLADA for 3ds Max writes them: one animation per node, with
    translate and rotate member channels (node/translation.X, node/rotateZ.ANGLE, ...) over the
    whole timeline, and clips that instance every animation and differ by their span ("walk"
    from 0 to 1 s, "wave" from 1 to 2 s), each with an id and a name.
clips-blender.dae
    Animation clips as Blender 2.7's exporter writes its actions: every action is a set of
    animations, one sampled matrix channel per bone (node/transform), the clips have a name and
    no id, and each clip's end is one frame past its last key. The two actions animate the same
    bones, so the document's own motion has two channels on each matrix (the later action's is
    read).
"""
import math
import os
import sys

FPS = 24.0


def fmt(v):
    text = "%.9g" % v
    return "0" if text == "-0" else text


def numbers(values):
    return " ".join(fmt(v) for v in values)


def rotation(axis, degrees):
    x, y, z = axis
    n = math.sqrt(x * x + y * y + z * z)
    x, y, z = x / n, y / n, z / n
    a = math.radians(degrees)
    c, s, t = math.cos(a), math.sin(a), 1 - math.cos(a)
    return [[t * x * x + c, t * x * y - s * z, t * x * z + s * y],
            [t * x * y + s * z, t * y * y + c, t * y * z - s * x],
            [t * x * z - s * y, t * y * z + s * x, t * z * z + c]]


def matrix(axis, degrees, move):
    r = rotation(axis, degrees)
    return [r[0][0], r[0][1], r[0][2], move[0], r[1][0], r[1][1], r[1][2], move[1],
            r[2][0], r[2][1], r[2][2], move[2], 0, 0, 0, 1]


def source(sid, values, stride=1, param="X", ptype="float"):
    return ('<source id="%s"><float_array id="%s-array" count="%d">%s</float_array><technique_common>'
            '<accessor source="#%s-array" count="%d" stride="%d"><param name="%s" type="%s"/></accessor>'
            '</technique_common></source>' % (sid, sid, len(values), numbers(values), sid, len(values) // stride,
                                              stride, param, ptype))


def channel(aid, target, times, values, stride=1, ptype="float"):
    """One sampler and channel; the sources' ids start with aid."""
    return (source(aid + "-input", times, 1, "TIME") + source(aid + "-output", values, stride, "X", ptype) +
            '<source id="%s-interpolation"><Name_array id="%s-interpolation-array" count="%d">%s</Name_array>'
            '<technique_common><accessor source="#%s-interpolation-array" count="%d" stride="1">'
            '<param name="INTERPOLATION" type="name"/></accessor></technique_common></source>'
            % (aid, aid, len(times), " ".join(["LINEAR"] * len(times)), aid, len(times)) +
            '<sampler id="%s-sampler"><input semantic="INPUT" source="#%s-input"/>'
            '<input semantic="OUTPUT" source="#%s-output"/>'
            '<input semantic="INTERPOLATION" source="#%s-interpolation"/></sampler>'
            '<channel source="#%s-sampler" target="%s"/>' % (aid, aid, aid, aid, aid, target))


def document(animations, clips, scene, note):
    return ('<?xml version="1.0" encoding="utf-8"?>\n<!-- %s Written by make_dialects.py. -->\n'
            '<COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema" version="1.4.1">\n'
            '<asset><created>2020-01-01T00:00:00</created><modified>2020-01-01T00:00:00</modified>'
            '<unit name="meter" meter="1"/><up_axis>Y_UP</up_axis></asset>\n'
            '<library_animations>\n%s</library_animations>\n%s'
            '<library_visual_scenes><visual_scene id="Scene" name="Scene">\n%s</visual_scene>'
            '</library_visual_scenes>\n<scene><instance_visual_scene url="#Scene"/></scene>\n</COLLADA>\n'
            % (note, animations, clips, scene))


def matrix_elements():
    joints = [("joint1", (0.2, 1, 0.3), 40, (0, 1, 0), (0.5, 0, 0)),
              ("joint2", (1, 0.4, -0.2), -60, (0, 2, 0), (0, 0.3, 0.2)),
              ("joint3", (-0.3, 0.2, 1), 75, (0.4, 1.5, 0), (0.2, -0.4, 0))]
    times = [k / FPS for k in range(5)]
    animations, scene = "", ""
    for name, axis, degrees, rest, move in joints:
        keys = [matrix(axis, degrees * k / 4.0, [rest[d] + move[d] * k for d in range(3)]) for k in range(5)]
        body = ""
        for j in range(4):
            for i in range(4):
                body += channel("%s_transform_%d_%d" % (name, i, j), "%s/transform(%d)(%d)" % (name, i, j), times,
                                [key[4 * j + i] for key in keys])
        animations += '<animation id="%s-anim">%s</animation>\n' % (name, body)
        scene += '<node id="%s" name="%s" sid="%s" type="JOINT"><matrix sid="transform">%s</matrix>' % (
            name, name, name, numbers(keys[0]))
    scene += "</node>" * len(joints) + "\n"
    return document(animations, "", scene, "Baked matrices animated element by element, (column)(row).")


def clips_max():
    times = [k * 0.25 for k in range(9)]  # 0 to 2 s
    walk = lambda t: math.sin(math.pi * t)
    animations = ""
    animations += '<animation id="Bone01-anim">%s%s</animation>\n' % (
        channel("Bone01-translation.X", "Bone01/translation.X", times, [0.5 * t for t in times]),
        channel("Bone01-rotateZ.ANGLE", "Bone01/rotateZ.ANGLE", times, [30 * walk(t) for t in times]))
    animations += '<animation id="Bone02-anim">%s</animation>\n' % (
        channel("Bone02-rotateX.ANGLE", "Bone02/rotateX.ANGLE", times, [45 * walk(t + 0.5) for t in times]))
    animations += '<animation id="Bone03-anim">%s</animation>\n' % (
        channel("Bone03-translation.Y", "Bone03/translation.Y", times, [1 + 0.2 * t * t for t in times]))
    instances = "".join('<instance_animation url="#%s-anim"/>' % b for b in ("Bone01", "Bone02", "Bone03"))
    clips = ('<library_animation_clips>\n<animation_clip id="walk" name="walk" start="0" end="1">%s</animation_clip>\n'
             '<animation_clip id="wave" name="wave" start="1" end="2">%s</animation_clip>\n'
             '</library_animation_clips>\n' % (instances, instances))
    scene = ('<node id="Bone01" name="Bone01" sid="Bone01" type="JOINT"><translate sid="translation">0 0 0</translate>'
             '<rotate sid="rotateZ">0 0 1 0</rotate><rotate sid="rotateY">0 1 0 0</rotate>'
             '<rotate sid="rotateX">1 0 0 0</rotate>'
             '<node id="Bone02" name="Bone02" sid="Bone02" type="JOINT"><translate sid="translation">0 1 0</translate>'
             '<rotate sid="rotateZ">0 0 1 0</rotate><rotate sid="rotateY">0 1 0 0</rotate>'
             '<rotate sid="rotateX">1 0 0 0</rotate>'
             '<node id="Bone03" name="Bone03" sid="Bone03" type="JOINT"><translate sid="translation">0 1 0</translate>'
             '</node></node></node>\n')
    return document(animations, clips, scene, "Animation clips as OpenCOLLADA for 3ds Max writes them.")


def clips_blender():
    bones = [("Bone", (0, 0, 0)), ("Bone_001", (0, 1, 0)), ("Bone_002", (0, 1, 0))]
    actions = [("bend", (1, 0, 0), 50, 1, 11), ("turn", (0, 1, 0), 90, 0, 16)]
    animations, clips = "", "<library_animation_clips>\n"
    number = 13
    for action, axis, degrees, first, last in actions:
        times = [f / FPS for f in range(first, last + 1)]
        instances = ""
        for b, (bone, rest) in enumerate(bones):
            keys = []
            for f in range(first, last + 1):
                s = (f - first) / float(last - first)
                keys += matrix(axis, degrees * s * (b + 1) / 3.0, rest)
            aid = "id-anim-%d" % number
            number += 1
            animations += '<animation id="%s">%s</animation>\n' % (
                aid, channel(aid, bone + "/transform", times, keys, 16, "float4x4"))
            instances += '<instance_animation url="#%s"/>' % aid
        clips += '<animation_clip name="%s" start="%s" end="%s">%s</animation_clip>\n' % (
            action, repr(first / FPS), repr((last + 1) / FPS), instances)
    clips += "</library_animation_clips>\n"
    scene = '<node id="Armature" name="Armature" type="NODE"><matrix sid="transform">%s</matrix>' % numbers(
        matrix((1, 0, 0), 0, (0, 0, 0)))
    for bone, rest in bones:
        scene += '<node id="%s" name="%s" sid="%s" type="JOINT"><matrix sid="transform">%s</matrix>' % (
            bone, bone, bone, numbers(matrix((1, 0, 0), 0, rest)))
    scene += "</node>" * (len(bones) + 1) + "\n"
    return document(animations, clips, scene, "Animation clips as Blender 2.7 writes its actions.")


def main():
    folder = sys.argv[1]
    for name, text in (("matrix-elements.dae", matrix_elements()), ("clips-max.dae", clips_max()),
                       ("clips-blender.dae", clips_blender())):
        with open(os.path.join(folder, name), "w") as out:
            out.write(text)


if __name__ == "__main__":
    main()
