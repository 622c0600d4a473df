// The failure points of the import: every line that KEPMOColladaParser::Parse can write to its
// error stream as "ColladaParser.m/src/KEPMOColladaParser.cpp:<number>" comes from this table,
// with the step that writes it and what went wrong there. A failure writes its point and each
// enclosing step writes its own after it, so a chain reads innermost first and ends at one of
// the points of the COLLADA step (the sections). The numbers are stable: they name the points,
// they are not source lines.
//
// New failure points, including those of steps still to come, are added to this table and
// nowhere else, in order of number; a number is never given to two points or reused for
// another meaning. docs/failure-points.md is this table as a reader sees it; the tests check
// that the two agree (tests/test_failure_points.cpp, which also prints the page anew).
#ifndef KEPMO_COLLADA_FAILURE_POINTS_H
#define KEPMO_COLLADA_FAILURE_POINTS_H

#include <cstddef>
#include <cstring>

// POINT(name, number, step, meaning) for every failure point, in order of number. The step is
// the import function that writes the point; the meaning is one plain line (the COLLADA step's
// meanings are what the tool prints after a failed document).
#define KEPMO_COLLADA_FAILURE_POINTS(POINT)                                                                           \
  POINT(NoCollada, 289, "ProcessNode_COLLADA", "no COLLADA element")                                                  \
  POINT(VisualScenesSection, 293, "ProcessNode_COLLADA", "while reading the visual scenes")                           \
  POINT(AnimationsSection, 298, "ProcessNode_COLLADA", "while reading the animations")                                \
  POINT(GeometriesSection, 303, "ProcessNode_COLLADA", "while reading the geometries")                                \
  POINT(ControllersSection, 308, "ProcessNode_COLLADA", "while reading the controllers")                              \
  POINT(AssetSection, 313, "ProcessNode_COLLADA", "while reading the asset")                                          \
  POINT(NoVisualScenesLibrary, 321, "ProcessNode_library_visual_scenes",                                              \
        "no library_visual_scenes element (after the expectation message)")                                           \
  POINT(VisualSceneFailed, 329, "ProcessNode_library_visual_scenes", "a visual scene failed")                         \
  POINT(RootNodeFailed, 346, "ProcessNode_Index_visual_scene", "a top-level node failed")                             \
  POINT(FrameRateNotNumber, 360, "ProcessNode_Index_visual_scene", "the MAX3D frame_rate text is not one number")     \
  POINT(NoSkeletonDescription, 392, "ProcessNode_Index_Root_node",                                                    \
        "the factory made no skeleton description (or reported an error)")                                            \
  POINT(NoRootJoint, 398, "ProcessNode_Index_Root_node", "the new description has no root joint")                     \
  POINT(RootJointFailed, 403, "ProcessNode_Index_Root_node", "the root joint failed")                                 \
  POINT(JointTransform, 429, "ProcessNode_SkeletonNode", "the node's matrix children cannot be read")                 \
  POINT(DuplicateJointId, 443, "ProcessNode_SkeletonNode",                                                            \
        "a second joint with the same id (two joints without id included)")                                           \
  POINT(DuplicateJointSid, 455, "ProcessNode_SkeletonNode", "a second joint with the same non-empty sid")             \
  POINT(JointWithoutDescription, 479, "ProcessNode_SkeletonNode", "the joint belongs to no skeleton description")     \
  POINT(JointTooDeep, 511, "ProcessNode_SkeletonNode", "a joint child deeper than 2,000 levels of joints")            \
  POINT(ChildJointFailed, 515, "ProcessNode_SkeletonNode", "a child joint failed")                                    \
  POINT(TransformMatrix, 552, "ProcessNode_GetTransformation", "a matrix child cannot be read")                       \
  POINT(MatrixNotNumbers, 575, "ProcessNode_Matrix", "the matrix text is not a list of numbers")                      \
  POINT(MatrixCount, 581, "ProcessNode_Matrix", "the matrix does not hold exactly 16 numbers")                        \
  POINT(MatrixNoNode, 592, "ProcessNode_Matrix", "no matrix element (empty node handle)")                             \
  POINT(PlacementsNotNumbers, 606, "ProcessNode_PlacementFromFloatData",                                              \
        "the float array is not a list of numbers")                                                                   \
  POINT(PlacementsCount, 612, "ProcessNode_PlacementFromFloatData",                                                   \
        "the float array does not hold exactly 16 numbers per matrix asked for")                                      \
  POINT(PlacementsNoNode, 630, "ProcessNode_PlacementFromFloatData", "no float array, or no table to fill")           \
  POINT(FloatsNotNumbers, 646, "ProcessNode_PositionFromFloatData", "the float array is not a list of numbers")       \
  POINT(FloatsCount, 651, "ProcessNode_PositionFromFloatData",                                                        \
        "the float array holds another number of numbers than asked")                                                 \
  POINT(FloatsNoNode, 662, "ProcessNode_PositionFromFloatData", "no float array, or no buffer to fill")               \
  POINT(IntegersCount, 679, "ProcessNode_IntegersFromNode",                                                           \
        "the text holds another number of integers than asked")                                                       \
  POINT(IntegersNotInteger, 690, "ProcessNode_IntegersFromNode",                                                      \
        "a token that is not a base-10 integer within the range of int")                                              \
  POINT(IntegersNoBuffer, 698, "ProcessNode_IntegersFromNode", "no buffer to fill")                                   \
  POINT(FirstAnimationUnusable, 711, "ProcessNode_library_animations",                                                \
        "the first animation cannot be read, or its target has no description")                                       \
  POINT(AnimationTableTooLarge, 716, "ProcessNode_library_animations", "joints x keys leaves the range of int")       \
  POINT(NoAnimationTable, 722, "ProcessNode_library_animations", "the allocator refused the placement table")         \
  POINT(RestJointMissing, 731, "ProcessNode_library_animations",                                                      \
        "the description gave no joint for an index below its joint count")                                           \
  POINT(AnimationFailed, 749, "ProcessNode_library_animations", "an animation failed")                                \
  POINT(NoMotion, 757, "ProcessNode_library_animations", "the description made no motion")                            \
  POINT(NoWorkingSkeleton, 763, "ProcessNode_library_animations", "the factory made no working skeleton")             \
  POINT(FrameJointMissing, 775, "ProcessNode_library_animations",                                                     \
        "the description gave no joint while a frame was posed")                                                      \
  POINT(FrameSkeletonJointMissing, 780, "ProcessNode_library_animations",                                             \
        "the working skeleton has no joint for a joint of the description")                                           \
  POINT(InvalidUpAxis, 839, "ProcessNode_asset",                                                                      \
        "up_axis is not X_UP, Y_UP or Z_UP as written (after the message quoting it)")                                \
  POINT(OutputSource, 852, "ProcessNode_Index_animation", "the animation has no OUTPUT source")                       \
  POINT(OutputArray, 857, "ProcessNode_Index_animation", "the OUTPUT source has no float_array")                      \
  POINT(OutputTarget, 863, "ProcessNode_Index_animation",                                                             \
        "the channel target names no joint with a row in the placement table")                                        \
  POINT(OutputPlacements, 868, "ProcessNode_Index_animation",                                                         \
        "the OUTPUT matrices cannot be read for the key count")                                                       \
  POINT(CountNoTechnique, 905, "GetSourceNodeCount", "the source has no technique_common")                            \
  POINT(CountNoAccessor, 910, "GetSourceNodeCount", "technique_common has no accessor")                               \
  POINT(CountNotInteger, 916, "GetSourceNodeCount", "the accessor's count is not an integer")                         \
  POINT(StrideNoTechnique, 926, "GetSourceNodeStride", "the source has no technique_common")                          \
  POINT(StrideNoAccessor, 931, "GetSourceNodeStride", "technique_common has no accessor")                             \
  POINT(StrideNotInteger, 937, "GetSourceNodeStride", "the accessor's stride is not an integer")                      \
  POINT(NoAnimation, 946, "PreProcessNode_Index_animation",                                                           \
        "library_animations has no animation (after the expectation message)")                                        \
  POINT(InputSource, 951, "PreProcessNode_Index_animation", "the first animation has no INPUT source")                \
  POINT(KeyCount, 955, "PreProcessNode_Index_animation", "the INPUT source's count cannot be read")                   \
  POINT(InputTarget, 962, "PreProcessNode_Index_animation", "the first animation's channel target names no joint")    \
  POINT(SourceNoContainer, 971, "ProcessNode_FindSource", "no container element (after the expectation message)")     \
  POINT(SourceNoInput, 984, "ProcessNode_FindSource", "no input of the semantic, and the input is not optional")      \
  POINT(SourceNoReference, 996, "ProcessNode_FindSource", "the input has an empty or no source reference")            \
  POINT(GeometryFailed, 1050, "ProcessNode_library_geometries", "a geometry failed")                                  \
  POINT(MeshFailed, 1067, "ProcessNode_geometry", "the geometry's mesh failed")                                       \
  POINT(NoMesh, 1075, "ProcessNode_mesh", "no mesh element (after the expectation message)")                          \
  POINT(PositionSource, 1081, "ProcessNode_mesh", "no POSITION source under vertices")                                \
  POINT(PositionArray, 1087, "ProcessNode_mesh", "the position source has no float_array")                            \
  POINT(PositionData, 1098, "ProcessNode_mesh", "the positions are not exactly 3 x P numbers")                        \
  POINT(VertexNormalArray, 1108, "ProcessNode_mesh", "the NORMAL source of vertices has no float_array")              \
  POINT(VertexNormalData, 1114, "ProcessNode_mesh", "the per-position normals are not exactly 3 x P numbers")         \
  POINT(PrimitiveNormalArray, 1131, "ProcessNode_mesh", "the primitive's NORMAL source has no float_array")           \
  POINT(PrimitiveNormalData, 1141, "ProcessNode_mesh", "the primitive's normals are not exactly 3 x N numbers")       \
  POINT(TexCoordArray, 1155, "ProcessNode_mesh", "the TEXCOORD source has no float_array")                            \
  POINT(TexCoordCount, 1160, "ProcessNode_mesh", "the TEXCOORD source's count cannot be read")                        \
  POINT(TexCoordStride, 1165, "ProcessNode_mesh", "the TEXCOORD source's stride cannot be read, or is below 1")       \
  POINT(TexCoordData, 1173, "ProcessNode_mesh", "the texture coordinates are not exactly M x S numbers")              \
  POINT(PrimitiveOffset, 1197, "ProcessNode_mesh",                                                                    \
        "an input of the primitive has an empty, absent or non-integer offset, or the largest int")                   \
  POINT(TrianglesNoCount, 1229, "ProcessNode_mesh", "triangles has no count")                                         \
  POINT(TrianglesBadCount, 1233, "ProcessNode_mesh", "the count of triangles is not an integer")                      \
  POINT(TrianglesNoP, 1238, "ProcessNode_mesh", "triangles has no p")                                                 \
  POINT(TrianglesPText, 1243, "ProcessNode_mesh", "the text of the triangles' p cannot be read")                      \
  POINT(PolylistNoCount, 1251, "ProcessNode_polylist", "polylist has no count")                                       \
  POINT(PolylistBadCount, 1256, "ProcessNode_polylist", "the count of polylist is not an integer")                    \
  POINT(PolylistNoP, 1262, "ProcessNode_polylist", "polylist has no p")                                               \
  POINT(PolylistNoVcount, 1267, "ProcessNode_polylist", "polylist has no vcount")                                     \
  POINT(PolylistVcountText, 1273, "ProcessNode_polylist", "the text of vcount cannot be read")                        \
  POINT(PolylistVcountValues, 1279, "ProcessNode_polylist",                                                           \
        "vcount does not hold exactly one integer per polygon (a negative count included)")                           \
  POINT(PolylistPText, 1291, "ProcessNode_polylist", "the text of the polylist's p cannot be read")                   \
  POINT(PolylistPValues, 1297, "ProcessNode_polylist", "p does not hold exactly V x stride integers")                 \
  POINT(PolylistBadVcount, 1344, "ProcessNode_polylist",                                                              \
        "a polygon of other than 3 or 4 corners, or a negative corner total")                                         \
  POINT(NoVertexInput, 1352, "ProcessNode_mesh",                                                                      \
        "triangles but no usable VERTEX input (none, or a negative offset)")                                          \
  POINT(PositionIndices, 1357, "ProcessNode_mesh",                                                                    \
        "the position indices cannot be read (the list must hold exactly 3 x T x stride integers)")                   \
  POINT(PositionIndexRange, 1359, "ProcessNode_mesh", "a position index outside 0 .. P - 1")                          \
  POINT(NoNormalData, 1365, "ProcessNode_mesh", "a NORMAL input of the primitive, but no normals were read")          \
  POINT(NormalIndices, 1370, "ProcessNode_mesh", "the normal indices cannot be read")                                 \
  POINT(NormalIndexRange, 1378, "ProcessNode_mesh", "a normal index outside 0 .. N - 1")                              \
  POINT(NoTexCoordData, 1394, "ProcessNode_mesh",                                                                     \
        "a TEXCOORD input of the primitive, but no texture coordinates were read")                                    \
  POINT(TexCoordIndices, 1399, "ProcessNode_mesh", "the texture-coordinate indices cannot be read")                   \
  POINT(TexCoordIndexRange, 1407, "ProcessNode_mesh", "a texture-coordinate index outside 0 .. M - 1")                \
  POINT(MeshConstruction, 1424, "ProcessNode_mesh",                                                                   \
        "construction made no body (no positions or no triangles among the causes)")                                  \
  POINT(MeshNoContainer, 1430, "ProcessNode_mesh", "no skin container, or no room in it for the mesh")                \
  POINT(ControllersNoDescription, 1476, "ProcessNode_library_controllers", "the parser has no skeleton description")  \
  POINT(ControllersNoContainer, 1482, "ProcessNode_library_controllers", "no skin container")                         \
  POINT(ControllerFailed, 1491, "ProcessNode_library_controllers", "a controller failed")                             \
  POINT(SkinFailed, 1505, "ProcessNode_controller", "the controller's skin failed")                                   \
  POINT(NoSkin, 1513, "ProcessNode_skin", "the controller has no skin (after the expectation message)")               \
  POINT(NoBindShape, 1518, "ProcessNode_skin", "no bind_shape_matrix")                                                \
  POINT(BadBindShape, 1524, "ProcessNode_skin", "the bind shape matrix cannot be read")                               \
  POINT(NoJoints, 1530, "ProcessNode_skin", "no joints element")                                                      \
  POINT(NoJointSource, 1536, "ProcessNode_skin", "no JOINT source under joints")                                      \
  POINT(NoNameArray, 1542, "ProcessNode_skin", "the joint source has no Name_array")                                  \
  POINT(NameArrayCount, 1548, "ProcessNode_skin", "Name_array has no integer count")                                  \
  POINT(NameCountNegative, 1550, "ProcessNode_skin", "the count of Name_array is negative")                           \
  POINT(JointNamesFailed, 1555, "ProcessNode_skin",                                                                   \
        "the joint names do not resolve (ProcessNode_JointsFromNameArray)")                                           \
  POINT(NoInverseBindSource, 1561, "ProcessNode_skin", "no INV_BIND_MATRIX source under joints")                      \
  POINT(NoInverseBindArray, 1567, "ProcessNode_skin", "the inverse-bind source has no float_array")                   \
  POINT(NameArrayText, 1573, "ProcessNode_skin", "the text of Name_array cannot be read")                             \
  POINT(InverseBinds, 1592, "ProcessNode_skin", "the inverse bind matrices cannot be read")                           \
  POINT(NoDescriptionForBinds, 1595, "ProcessNode_skin",                                                              \
        "no skeleton description once the inverse bind matrices are read (after the assertion banner)")               \
  POINT(JointIndex, 1612, "ProcessNode_skin",                                                                         \
        "a joint name's index is not within the description's joints, or a table was refused")                        \
  POINT(NoVertexWeights, 1620, "ProcessNode_skin", "no vertex_weights")                                               \
  POINT(NoWeightSource, 1626, "ProcessNode_skin", "no WEIGHT source under vertex_weights")                            \
  POINT(NoWeightArray, 1632, "ProcessNode_skin", "the weight source has no float_array")                              \
  POINT(WeightCount, 1638, "ProcessNode_skin", "the weights' float_array has no integer count")                       \
  POINT(WeightCountNegative, 1640, "ProcessNode_skin", "the count of the weights is negative")                        \
  POINT(Weights, 1644, "ProcessNode_skin", "the weights cannot be read for their count")                              \
  POINT(VertexWeightsCount, 1651, "ProcessNode_skin", "vertex_weights has no integer count")                          \
  POINT(VertexWeightsCountNegative, 1653, "ProcessNode_skin", "the count of vertex_weights is negative")              \
  POINT(VertexWeightsNoVcount, 1657, "ProcessNode_skin", "vertex_weights has no vcount")                              \
  POINT(VertexWeightsVcountText, 1664, "ProcessNode_skin", "the text of vcount cannot be read")                       \
  POINT(VertexWeightsVcount, 1668, "ProcessNode_skin", "vcount does not hold exactly v integers")                     \
  POINT(InfluenceCounts, 1670, "ProcessNode_skin", "a negative vcount value, or their sum leaves the range of int")   \
  POINT(VertexWeightsNoV, 1680, "ProcessNode_skin", "vertex_weights has no v")                                        \
  POINT(InfluenceOffset, 1701, "ProcessNode_skin", "an input of vertex_weights has an empty or non-integer offset")   \
  POINT(InfluenceOffsetNegative, 1703, "ProcessNode_skin", "an input of vertex_weights has a negative offset")        \
  POINT(InfluenceInputMissing, 1710, "ProcessNode_skin", "vertex_weights lacks a JOINT or a WEIGHT input")            \
  POINT(VertexWeightsVText, 1726, "ProcessNode_skin", "the text of v cannot be read")                                 \
  POINT(InfluenceIndexCount, 1728, "ProcessNode_skin", "s x t integers of v leave the range of int")                  \
  POINT(VertexWeightsV, 1730, "ProcessNode_skin", "v does not hold exactly s x t integers")                           \
  POINT(LayerNoDescription, 1735, "ProcessNode_skin", "no skeleton description when the layer is to be made")         \
  POINT(NoSkinLayer, 1741, "ProcessNode_skin",                                                                        \
        "the skin layer or its working arrays cannot be made, or the container has no room for the layer")            \
  POINT(WeightIndexRange, 1760, "ProcessNode_skin", "a WEIGHT value outside 0 .. w - 1")                              \
  POINT(JointPositionRange, 1765, "ProcessNode_skin", "a kept influence's JOINT value outside 0 .. n - 1")            \
  POINT(TooManyInfluences, 1770, "ProcessNode_skin", "more kept influences than the description has joints")          \
  POINT(JointIndexTooLarge, 1775, "ProcessNode_skin", "a joint index that the layer's 16-bit indices cannot hold")    \
  POINT(NoBindSkeleton, 1835, "ProcessNode_skin", "the factory made no bind-pose skeleton")                           \
  POINT(NameCount, 1906, "ProcessNode_JointsFromNameArray", "the number of names differs from the count")             \
  POINT(UnknownJointName, 1915, "ProcessNode_JointsFromNameArray",                                                    \
        "a name that is no joint's sid, or whose joint the description does not give")                                \
  POINT(NameArguments, 1922, "ProcessNode_JointsFromNameArray",                                                       \
        "no Name_array, no buffer to fill, or no skeleton description")                                               \
  POINT(MemoryLimit, 1960, "ImportMeter::Admit",                                                                      \
        "an allocation would pass the memory limit (the first one refused, whichever step asked)")                    \
  POINT(MotionMemory, 1961, "ProcessNode_library_animations",                                                         \
        "the placement table and the motion (or the one rest posture) would pass the memory limit")                   \
  POINT(MeshMemory, 1962, "ProcessNode_mesh",                                                                         \
        "the mesh, its triangles and its vertex mapping would pass the memory limit")                                 \
  POINT(SkinMemory, 1963, "ProcessNode_skin",                                                                         \
        "the layer's weights and the bind-pose skeleton would pass the memory limit")                                 \
  POINT(JointMemory, 1964, "ProcessNode_SkeletonNode", "one more joint would pass the memory limit")          \
  /* ---- extended import: the COLLADA step and the scene, 2000-2099 ---- */                                         \
  POINT(ExtendedSceneNodes, 2001, "ExtendedReading::ReadScene", "the nodes of the visual scene cannot be read")       \
  POINT(ExtendedSkeletonFailed, 2002, "ExtendedReading::ReadScene", "the skeleton could not be built")                \
  POINT(ExtendedFrameRate, 2003, "ExtendedReading::ReadScene", "the recorded frame rate cannot be read")              \
  POINT(ExtendedNodeTooDeep, 2010, "ExtendedReading::ReadScene", "a joint below 2,000 levels of joints")              \
  POINT(ExtendedNodeSteps, 2011, "ExtendedReading::ReadNodes", "a node's transformation elements cannot be read")     \
  POINT(ExtendedStepNotNumbers, 2012, "ExtendedReading::ReadNodes",                                                   \
        "a transformation element's text is not a list of numbers")                                                   \
  POINT(ExtendedStepCount, 2013, "ExtendedReading::ReadNodes",                                                        \
        "a transformation element holds another number of numbers than its kind takes")                               \
  POINT(ExtendedNoSkeletonDescription, 2020, "ExtendedReading::BuildSkeleton",                                        \
        "the factory made no skeleton description (or reported an error)")                                            \
  POINT(ExtendedNoRootJoint, 2021, "ExtendedReading::BuildSkeleton", "the new description has no root joint")         \
  POINT(ExtendedJointNotMade, 2022, "ExtendedReading::BuildSkeleton", "the description made no joint")                \
  POINT(ExtendedJointFailed, 2023, "ExtendedReading::BuildSkeleton", "a joint could not be filled")                   \
  POINT(ExtendedDuplicateJointId, 2024, "ExtendedReading::BuildSkeleton",                                             \
        "a second joint with the same id")                                                                            \
  POINT(ExtendedDuplicateJointSid, 2025, "ExtendedReading::BuildSkeleton",                                            \
        "a second joint with the same non-empty sid")                                                                 \
  POINT(ExtendedJointMemory, 2026, "ExtendedReading::BuildSkeleton", "one more joint would pass the memory limit")    \
  POINT(ExtendedRestNotFinite, 2040, "ExtendedReading::BuildSkeleton",                                               \
        "a joint's rest placement, or a transform it is made of, is not finite though its numbers are")              \
  POINT(ExtendedTooManyInstancedNodes, 2050, "ExtendedReading::ReadNodes",                                            \
        "instance_node copies would add more than 200,000 nodes to the scene")                                        \
  /* ---- extended import: animations, 2100-2199 ---- */                                                            \
  POINT(ExtAnimationChannelFailed, 2100, "ExtendedReading::ReadAnimations", "a channel of an animation failed")       \
  POINT(ExtAnimationMotionFailed, 2101, "ExtendedReading::ReadAnimations",                                            \
        "the motion of the channels could not be made")                                                               \
  POINT(ExtRestMotionMemory, 2102, "ExtendedReading::ReadAnimations",                                                 \
        "the one rest posture would pass the memory limit")                                                           \
  POINT(ExtChannelNoSampler, 2110, "ExtendedReading::ReadChannel", "the channel's source names no sampler")           \
  POINT(ExtSamplerInputs, 2111, "ExtendedReading::ReadChannel", "the sampler lacks an INPUT or an OUTPUT input")      \
  POINT(ExtChannelKeyTimes, 2112, "ExtendedReading::ReadChannel", "the INPUT source cannot be read")                  \
  POINT(ExtChannelTimesOrder, 2113, "ExtendedReading::ReadChannel",                                                   \
        "a key time that is not a number or comes before the one ahead of it")                                        \
  POINT(ExtChannelValues, 2114, "ExtendedReading::ReadChannel", "the OUTPUT source cannot be read")                   \
  POINT(ExtChannelFewValues, 2115, "ExtendedReading::ReadChannel",                                                    \
        "a source of the sampler has fewer entries than the INPUT has keys")                                          \
  POINT(ExtChannelInterpolations, 2116, "ExtendedReading::ReadChannel", "the INTERPOLATION source cannot be read")    \
  POINT(ExtChannelTangents, 2117, "ExtendedReading::ReadChannel",                                                     \
        "the IN_TANGENT or OUT_TANGENT source cannot be read")                                                        \
  POINT(ExtSourceUnresolved, 2120, "ExtendedReading::ReadKeySource",                                                  \
        "the input's source reference names no source of the animations")                                             \
  POINT(ExtSourceNoAccessor, 2121, "ExtendedReading::ReadKeySource", "the source has no technique_common accessor")   \
  POINT(ExtAccessorAttributes, 2122, "ExtendedReading::ReadKeySource",                                                \
        "the accessor's count, stride or offset is not an integer, or out of range")                                  \
  POINT(ExtAccessorStride, 2123, "ExtendedReading::ReadKeySource",                                                    \
        "the accessor's stride is smaller than the values the target needs")                                          \
  POINT(ExtSourceNoArray, 2124, "ExtendedReading::ReadKeySource",                                                     \
        "the source has no float_array (a Name_array for INTERPOLATION)")                                             \
  POINT(ExtAccessorPastArray, 2125, "ExtendedReading::ReadKeySource",                                                 \
        "the accessor reaches past the end of its array")                                                             \
  POINT(ExtArrayNumbers, 2126, "ExtendedReading::ReadKeySource", "the float_array cannot be read as numbers")         \
  POINT(ExtKeyStorage, 2127, "ExtendedReading::ReadKeySource", "the allocator refused the storage of the key values") \
  POINT(ExtFrameCount, 2130, "ExtendedReading::BuildMotion",                                                          \
        "the sampled motion would have more than 1,000,000 frames, or its span is not finite")                        \
  POINT(ExtMotionMemory, 2131, "ExtendedReading::BuildMotion",                                                        \
        "the motion and its working storage would pass the memory limit")                                             \
  POINT(ExtNoMotion, 2132, "ExtendedReading::BuildMotion", "the description made no motion")                          \
  POINT(ExtNoWorkingSkeleton, 2133, "ExtendedReading::BuildMotion", "the factory made no working skeleton")           \
  POINT(ExtFrameJointMissing, 2134, "ExtendedReading::BuildMotion",                                                   \
        "a joint of the description, or its placement, was missing while a frame was posed")                          \
  POINT(ExtResampleLimit, 2140, "ExtendedReading::BuildMotion",                                                      \
        "the motion's frames times the placements and values each takes would pass the resample limit")             \
  POINT(ExtFramePlacementNotFinite, 2141, "ExtendedReading::SampleMotion",                                            \
        "a joint's placement at a frame, or a transform it is made of, is not finite though its numbers are")        \
  POINT(ExtClipsFailed, 2150, "ExtendedReading::ReadAnimations", "an animation clip's motion could not be made")      \
  POINT(ExtClipMotionFailed, 2151, "ExtendedReading::ReadClips", "the clip's motion could not be made")               \
  POINT(ExtClipFrameCount, 2152, "ExtendedReading::ReadClips",                                                        \
        "the clip would have more than 1,000,000 frames")                                                            \
  /* ---- extended import: geometries, 2200-2299 ---- */                                                            \
  POINT(ExtendedGeometryFailed, 2200, "ExtendedReading::ReadGeometries", "a geometry's mesh failed")                  \
  POINT(ExtendedNoVertices, 2205, "ExtendedReading::BuildGeometry", "the mesh has no vertices element")               \
  POINT(ExtendedNoPositionInput, 2206, "ExtendedReading::BuildGeometry", "vertices has no POSITION input")            \
  POINT(ExtendedNoSource, 2207, "ExtendedReading::BuildGeometry", "an input names no source of the mesh")             \
  POINT(ExtendedNoAccessor, 2208, "ExtendedReading::BuildGeometry", "a source has no technique_common accessor")      \
  POINT(ExtendedAccessorCount, 2209, "ExtendedReading::BuildGeometry",                                                \
        "an accessor's count is absent or not a non-negative integer")                                                \
  POINT(ExtendedAccessorStride, 2210, "ExtendedReading::BuildGeometry",                                               \
        "an accessor's stride is not a positive integer, or less than its params")                                    \
  POINT(ExtendedNoFloatArray, 2211, "ExtendedReading::BuildGeometry", "a source has no float_array")                  \
  POINT(ExtendedSourceData, 2212, "ExtendedReading::BuildGeometry",                                                   \
        "a float_array holds fewer numbers than its accessor reads, or a token that is no number")                    \
  POINT(ExtendedPerPositionCount, 2213, "ExtendedReading::BuildGeometry",                                             \
        "a NORMAL or TEXCOORD source of vertices has fewer entries than there are positions")                         \
  POINT(ExtendedAccessorOffset, 2214, "ExtendedReading::BuildGeometry",                                               \
        "an accessor's offset is not a non-negative integer")                                                         \
  POINT(ExtendedInputOffset, 2220, "ExtendedReading::BuildGeometry",                                                  \
        "an input of a primitive has an absent, non-integer or negative offset, or the largest int")                  \
  POINT(ExtendedNoVertexInput, 2221, "ExtendedReading::BuildGeometry",                                                \
        "a primitive with corners has no VERTEX input")                                                               \
  POINT(ExtendedPrimitiveCount, 2222, "ExtendedReading::BuildGeometry",                                               \
        "a triangles or polylist element has no count, or one that is not a non-negative integer")                    \
  POINT(ExtendedNoIndexList, 2223, "ExtendedReading::BuildGeometry",                                                  \
        "a triangles or polylist element of a positive count has no p (or the polylist no vcount)")                   \
  POINT(ExtendedVcount, 2224, "ExtendedReading::BuildGeometry", "vcount does not hold one integer per polygon")       \
  POINT(ExtendedVcountValue, 2225, "ExtendedReading::BuildGeometry",                                                  \
        "a negative vcount value, or corners whose integers leave the range of int")                                  \
  POINT(ExtendedIndexList, 2226, "ExtendedReading::BuildGeometry",                                                    \
        "a p text cannot be read, holds no whole index groups for its corners, or a token that is no integer")        \
  POINT(ExtendedPositionIndexRange, 2230, "ExtendedReading::BuildGeometry", "a position index outside 0 .. P - 1")    \
  POINT(ExtendedNormalIndexRange, 2231, "ExtendedReading::BuildGeometry", "a normal index outside the normal source") \
  POINT(ExtendedTexCoordIndexRange, 2232, "ExtendedReading::BuildGeometry",                                           \
        "a texture-coordinate index outside the texture-coordinate source")                                           \
  POINT(ExtendedTooManyTriangles, 2235, "ExtendedReading::BuildGeometry",                                             \
        "the mesh's triangle corners leave the range of int")                                                         \
  POINT(ExtendedWorkingArrays, 2236, "ExtendedReading::BuildGeometry",                                                \
        "a working array of the mesh reading was refused")                                                            \
  POINT(ExtendedPrimitiveFailed, 2240, "ExtendedReading::BuildGeometry", "a primitive of the mesh failed")            \
  POINT(ExtendedMeshMemory, 2250, "ExtendedReading::BuildGeometry",                                                   \
        "the mesh, its triangles and its vertex mapping would pass the memory limit")                                 \
  POINT(ExtendedMeshConstruction, 2251, "ExtendedReading::BuildGeometry",                                             \
        "construction made no body (a host call failed)")                                                             \
  POINT(ExtendedMeshNoContainer, 2252, "ExtendedReading::BuildGeometry",                                              \
        "no skin container, or no room in it for the mesh")                                                           \
  /* ---- extended import: controllers, 2300-2399 ---- */                                                           \
  POINT(ExtSkinNoContainer, 2300, "ReadControllers", "no skin container for the document")                            \
  POINT(ExtSkinFailed, 2301, "ReadControllers", "a skin controller failed")                                           \
  POINT(ExtSkinGeometryAgain, 2302, "ReadControllers",                                                                \
        "a later controller's geometry cannot be built again under the controller's id")                              \
  POINT(ExtSkinNoSkeleton, 2305, "ReadSkin", "no skeleton description to bind the skin to")                           \
  POINT(ExtSkinBindShape, 2306, "ReadSkin", "the bind_shape_matrix is not 16 numbers")                                \
  POINT(ExtSkinNoJointSource, 2310, "ReadSkin", "no joints element, or no source for its JOINT input")                \
  POINT(ExtSkinNoJointArray, 2311, "ReadSkin", "the joint source has neither a Name_array nor an IDREF_array")        \
  POINT(ExtSkinJointCount, 2312, "ReadSkin",                                                                          \
        "the joint array's count is not an integer, or differs from the names it holds")                              \
  POINT(ExtSkinUnresolvedJoint, 2313, "ReadSkin",                                                                     \
        "a joint name or id that resolves to no joint (after a message naming it)")                                   \
  POINT(ExtSkinTables, 2314, "ReadSkin", "a working table of the skin was refused")                                   \
  POINT(ExtSkinNoInverseBindSource, 2315, "ReadSkin", "no INV_BIND_MATRIX source with a float_array under joints")    \
  POINT(ExtSkinInverseBinds, 2316, "ReadSkin", "the inverse bind matrices are not 16 numbers per joint")              \
  POINT(ExtSkinNoVertexWeights, 2320, "ReadSkin", "no vertex_weights")                                                \
  POINT(ExtSkinNoWeightSource, 2321, "ReadSkin", "no WEIGHT source with a float_array under vertex_weights")          \
  POINT(ExtSkinWeightCount, 2322, "ReadSkin", "the weights' count is not an integer, or is negative")                 \
  POINT(ExtSkinWeights, 2323, "ReadSkin", "the weights do not read as numbers for their count")                       \
  POINT(ExtSkinPositionCount, 2325, "ReadSkin", "vertex_weights has no integer count, or a negative one")             \
  POINT(ExtSkinVcount, 2326, "ReadSkin", "vcount is missing, or does not hold exactly count integers")                \
  POINT(ExtSkinInfluenceCounts, 2327, "ReadSkin", "a negative vcount value, or their sum leaves the range of int")    \
  POINT(ExtSkinInfluenceInputs, 2328, "ReadSkin",                                                                     \
        "an input of vertex_weights has a bad offset, or the JOINT or WEIGHT input is missing")                       \
  POINT(ExtSkinV, 2329, "ReadSkin",                                                                                   \
        "v is missing, or does not hold exactly s x t integers (or their number leaves int)")                         \
  POINT(ExtSkinWeightIndex, 2330, "ReadSkin", "a WEIGHT value outside 0 .. w - 1")                                    \
  POINT(ExtSkinJointPosition, 2331, "ReadSkin", "a kept influence's JOINT value outside -1 .. n - 1")                 \
  POINT(ExtSkinJointIndexTooLarge, 2332, "ReadSkin", "a joint index that the layer's 16-bit indices cannot hold")     \
  POINT(ExtSkinLayer, 2335, "ReadSkin", "the skin layer cannot be made, or the container has no room for it")         \
  POINT(ExtSkinMemory, 2336, "ReadSkin",                                                                              \
        "the layer's weights and the bind-pose skeleton would pass the memory limit")                                 \
  POINT(ExtSkinBindSkeleton, 2337, "ReadSkin", "the factory made no bind-pose skeleton")                              \
  /* (end of the table) */

// The points by name: KEPMOColladaFailurePoint::IntegersCount is 679.
enum class KEPMOColladaFailurePoint : int {
// Takes only the first two of a row's four arguments: POINT(MatrixCount, 581, ...) becomes
// "MatrixCount = 581,", while the step and the meaning are dropped. All four parameters must still
// be listed, because the table passes four to whatever macro it is given. The comma after the last
// enumerator is legal C++. A name used twice fails to compile here as a repeated enumerator, but a
// number used twice compiles, since two enumerators may share a value; keeping numbers distinct is
// therefore up to whoever edits the table.
#define KEPMO_COLLADA_FAILURE_POINT_ENUMERATOR(name, number, step, meaning) name = number,
  // Passes the macro above, by name, into the table, which applies it to each row. The table is
  // one long macro, held together by the backslash at the end of its lines; the section headings
  // inside it are block comments because a // comment would swallow the rows joined after it. Each
  // enumerator gets its value explicitly, so moving a row changes no value. As this is a scoped
  // enum, a point does not turn into an int by itself: looking one up takes
  // static_cast<int>(KEPMOColladaFailurePoint::MatrixCount), which gives 581.
  KEPMO_COLLADA_FAILURE_POINTS(KEPMO_COLLADA_FAILURE_POINT_ENUMERATOR)
#undef KEPMO_COLLADA_FAILURE_POINT_ENUMERATOR
};

// The path that every failure line names, whichever source file holds the step.
constexpr char KEPMOColladaFailurePath[] = "ColladaParser.m/src/KEPMOColladaParser.cpp";

// The step whose points end every failure chain of Parse (the sections).
constexpr char KEPMOColladaSectionStep[] = "ProcessNode_COLLADA";

// One row of the table.
struct KEPMOColladaFailurePointInfo {
  // The lookup key, which KEPMOColladaFindFailurePoint compares for equality. It is the same value
  // as the enumerator's, because both come from the second argument of the same table row. It is
  // not the row's position: 289 stands in row 0 and 293 in row 1, with gaps between the numbers,
  // so it must not be used as an index into the table.
  int number;
  // The enumerator's spelling as text, such as "MatrixCount" for 581. It is made by the # operator
  // from the row's first argument, so renaming a point in the table changes the enumerator and
  // this text together. Like the two fields below, it points at a string literal: it lives as long
  // as the program, is read-only, and is never to be freed.
  const char* name;
  // More than a label: KEPMOColladaIsSectionFailurePoint decides by this text whether a point ends
  // a chain. A row whose step is spelled exactly as KEPMOColladaSectionStep, letter case included,
  // counts as a section point, and any other spelling takes it out of that group. Renaming the
  // COLLADA step thus means changing its rows and that constant together.
  const char* step;
  // None of the lookups here reads this text; it is carried along for callers that want to explain
  // a number. It comes last because the rows are filled by position. This field, name and step
  // have the same type, so if their order here and in the row macro differed, the code would still
  // compile and the texts would land under the wrong fields.
  const char* meaning;
};

// The whole table, in order of number; count receives its length.
inline const KEPMOColladaFailurePointInfo* KEPMOColladaFailurePoints(size_t& count) {
  // Expands the same table a second time, now into data: the row of MatrixCount becomes {581,
  // "MatrixCount", "ProcessNode_Matrix", "the matrix does not hold exactly 16 numbers"}. A new
  // table row therefore reaches both the enum and this array without an edit here. The array must
  // be static, since its address is returned. Its contents are numbers and addresses of string
  // literals, so it is set up at compile time and can be read even while other static objects are
  // being constructed. The function is inline, so source files linked together share one array
  // instead of each holding a copy.
  static const KEPMOColladaFailurePointInfo table[] = {
#define KEPMO_COLLADA_FAILURE_POINT_ROW(name, number, step, meaning) {number, #name, step, meaning},
      KEPMO_COLLADA_FAILURE_POINTS(KEPMO_COLLADA_FAILURE_POINT_ROW)
#undef KEPMO_COLLADA_FAILURE_POINT_ROW
  };
  // The length follows the table, as the compiler takes the array's size from the number of rows:
  // with rows of 32 bytes, three rows would give 96 / 32 = 3. This works only here, where the name
  // still stands for the whole array. In a caller, which holds just a pointer, the same expression
  // would divide the size of a pointer by the size of a row. The old value of count is overwritten
  // and never read, so callers may pass in anything.
  count = sizeof table / sizeof table[0];
  // The array turns into a pointer to its first row. The caller borrows it: it stays valid for the
  // whole run, must not be freed, and cannot be written through. No end marker follows the last
  // row, so count is the only bound for a loop over the table.
  return table;
}

// The row of a failure number, or null when no point has that number.
inline const KEPMOColladaFailurePointInfo* KEPMOColladaFindFailurePoint(int number) {
  // The starting value is only a precaution against reading an unset variable; the call below
  // replaces it before the loop uses it.
  size_t count = 0;
  // Copies nothing and allocates nothing: it yields the address of the one static array. That is
  // why the address of a row can be handed on to this function's caller and remain valid after the
  // return.
  const KEPMOColladaFailurePointInfo* table = KEPMOColladaFailurePoints(count);
  // Compares row by row from the front and stops at the first match: for 303 it passes 289, 293
  // and 298 and returns the row at index 3. The search does not rely on the table's order, so a
  // row out of place would still be found; a binary search would turn that order into a
  // requirement. Were a number ever given to two rows, the earlier one would be returned and the
  // later one could not be reached this way. The cost grows with the length of the table, which
  // suits the reporting of a failure better than an inner loop.
  for (size_t i = 0; i < count; ++i)
    if (table[i].number == number) return &table[i];
  // Reached when the whole table was passed without a match, as for 290, which falls between two
  // points, or for zero and negative numbers. Callers must test for null before they use the row,
  // as KEPMOColladaIsSectionFailurePoint does. A number taken from an enumerator of
  // KEPMOColladaFailurePoint cannot end here, because each enumerator has its row from the same
  // table.
  return nullptr;
}

// True for the points of the COLLADA step, at which every failure chain of Parse ends.
inline bool KEPMOColladaIsSectionFailurePoint(int number) {
  // Takes any int, so a number read back from a failure line can be passed without checking first
  // that it names a point. The answer depends on the row's step and not on a range of numbers, so
  // a section point added later with a number far from the present ones is recognised with no
  // change here.
  const KEPMOColladaFailurePointInfo* point = KEPMOColladaFindFailurePoint(number);
  // The null test has to come first: && skips the comparison for an unknown number, which would
  // otherwise read through a null pointer. Such a number, 999 for example, gives false, the same
  // answer as a known point of another step, so false alone does not say that the number exists.
  // strcmp compares the characters, because two literals with the same text need not share an
  // address, and its 0 means equal. Thus 303 (step "ProcessNode_COLLADA") gives true, while 1050
  // (step "ProcessNode_library_geometries") and 2001 (step "ExtendedReading::ReadScene") give
  // false.
  return point && std::strcmp(point->step, KEPMOColladaSectionStep) == 0;
}

#endif
