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
  POINT(ExtendedNodeTooDeep, 2010, "ExtendedReading::ReadNodes", "a node deeper than 2,000 levels")                   \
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
        "a second joint with the same id (two joints without id included)")                                           \
  POINT(ExtendedDuplicateJointSid, 2025, "ExtendedReading::BuildSkeleton",                                            \
        "a second joint with the same non-empty sid")                                                                 \
  POINT(ExtendedJointMemory, 2026, "ExtendedReading::BuildSkeleton", "one more joint would pass the memory limit")    \
  /* ---- extended import: animations, 2100-2199 ---- */                                                            \
  /* ---- extended import: geometries, 2200-2299 ---- */                                                            \
  /* ---- extended import: controllers, 2300-2399 ---- */                                                           \
  /* (end of the table) */

// The points by name: KEPMOColladaFailurePoint::IntegersCount is 679.
enum class KEPMOColladaFailurePoint : int {
#define KEPMO_COLLADA_FAILURE_POINT_ENUMERATOR(name, number, step, meaning) name = number,
  KEPMO_COLLADA_FAILURE_POINTS(KEPMO_COLLADA_FAILURE_POINT_ENUMERATOR)
#undef KEPMO_COLLADA_FAILURE_POINT_ENUMERATOR
};

// The path that every failure line names, whichever source file holds the step.
constexpr char KEPMOColladaFailurePath[] = "ColladaParser.m/src/KEPMOColladaParser.cpp";

// The step whose points end every failure chain of Parse (the sections).
constexpr char KEPMOColladaSectionStep[] = "ProcessNode_COLLADA";

// One row of the table.
struct KEPMOColladaFailurePointInfo {
  int number;
  const char* name;
  const char* step;
  const char* meaning;
};

// The whole table, in order of number; count receives its length.
inline const KEPMOColladaFailurePointInfo* KEPMOColladaFailurePoints(size_t& count) {
  static const KEPMOColladaFailurePointInfo table[] = {
#define KEPMO_COLLADA_FAILURE_POINT_ROW(name, number, step, meaning) {number, #name, step, meaning},
      KEPMO_COLLADA_FAILURE_POINTS(KEPMO_COLLADA_FAILURE_POINT_ROW)
#undef KEPMO_COLLADA_FAILURE_POINT_ROW
  };
  count = sizeof table / sizeof table[0];
  return table;
}

// The row of a failure number, or null when no point has that number.
inline const KEPMOColladaFailurePointInfo* KEPMOColladaFindFailurePoint(int number) {
  size_t count = 0;
  const KEPMOColladaFailurePointInfo* table = KEPMOColladaFailurePoints(count);
  for (size_t i = 0; i < count; ++i)
    if (table[i].number == number) return &table[i];
  return nullptr;
}

// True for the points of the COLLADA step, at which every failure chain of Parse ends.
inline bool KEPMOColladaIsSectionFailurePoint(int number) {
  const KEPMOColladaFailurePointInfo* point = KEPMOColladaFindFailurePoint(number);
  return point && std::strcmp(point->step, KEPMOColladaSectionStep) == 0;
}

#endif
