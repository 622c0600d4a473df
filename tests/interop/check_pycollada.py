"""Loads a document we wrote with pycollada and compares what it finds with what we wrote.

    check_pycollada.py DOCUMENT EXPECTED

EXPECTED is write_sample's sample_expected.txt. Exits 77 (skipped) when pycollada is not
installed, 1 when the document does not load or differs, 0 when it matches.
"""
import sys

try:
    import collada
except ImportError:
    print("pycollada is not installed: skipped")
    sys.exit(77)


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def read_expected(path):
    joints = []
    frames = None
    with open(path) as f:
        for line in f:
            words = line.split()
            if words[0] == "frames":
                frames = int(words[1])
            elif words[0] == "joint":
                values = [float(v) for v in words[3:]]
                joints.append({"name": words[1], "parent": words[2], "rest": values[:16], "key0": values[16:32]})
    return joints, frames


def close(a, b):
    # pycollada keeps float arrays in single precision.
    return len(a) == len(b) and all(abs(x - y) <= 1e-6 * max(1.0, abs(y)) for x, y in zip(a, b))


def main():
    document, expected = sys.argv[1], sys.argv[2]
    joints, frames = read_expected(expected)
    try:
        # Strict: any problem pycollada notices is an error.
        dae = collada.Collada(document)
    except Exception as error:  # pycollada raises DaeError and its subclasses, or XML errors
        fail("pycollada could not load %s: %r" % (document, error))

    # One animation per joint, named after the joint, with frames keys of 16 numbers.
    if len(dae.animations) != len(joints):
        fail("%d animations for %d joints" % (len(dae.animations), len(joints)))
    for joint in joints:
        anim_id = joint["name"] + "-node-transform"
        try:
            animation = dae.animations[anim_id]
        except KeyError:
            fail("no animation " + anim_id)
        stem = anim_id + "_" + joint["name"] + "-node_transform"
        times = animation.sourceById.get(stem + "-input")
        output = animation.sourceById.get(stem + "-output")
        names = animation.sourceById.get(stem + "-interpolations")
        if times is None or output is None or names is None:
            fail("animation %s lacks a source: %s" % (anim_id, sorted(animation.sourceById)))
        if len(times.data.flatten()) != frames:
            fail("%s: %d key times" % (anim_id, len(times.data.flatten())))
        values = [float(v) for v in output.data.flatten()]
        if len(values) != 16 * frames:
            fail("%s: %d output values" % (anim_id, len(values)))
        if not close(values[:16], joint["key0"]):
            fail("%s: key 0 is %s, expected %s" % (anim_id, values[:16], joint["key0"]))
        if [str(n) for n in names.data.flatten()] != ["LINEAR"] * frames:
            fail("%s: interpolations %s" % (anim_id, names.data.flatten()))

    # The joint hierarchy of the visual scene, with the rest matrices.
    scene = dae.scenes[0] if dae.scenes else None
    if scene is None:
        fail("no visual scene")
    found = {}

    def walk(node, parent):
        if isinstance(node, collada.scene.Node) and node.id != "VisualSceneNode":
            found[node.id] = (parent, [float(v) for v in node.matrix.flatten()])
            for child in node.children:
                walk(child, node.id)

    for node in scene.nodes:
        walk(node, "-")
    for joint in joints:
        if joint["name"] not in found:
            fail("no node " + joint["name"])
        parent, matrix = found[joint["name"]]
        if parent != joint["parent"]:
            fail("%s: parent %s, expected %s" % (joint["name"], parent, joint["parent"]))
        if not close(matrix, joint["rest"]):
            fail("%s: rest %s, expected %s" % (joint["name"], matrix, joint["rest"]))
    if len(found) != len(joints):
        fail("%d joint nodes for %d joints" % (len(found), len(joints)))
    print("pycollada: %d animations, %d joints, %d keys: ok" % (len(dae.animations), len(joints), frames))


main()
