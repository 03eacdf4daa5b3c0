// Connected components of a triangle mesh, from its faces alone: two faces
// belong to one component when a chain of faces, each sharing a vertex with
// the next, joins them.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <vector>

#include "../checks.h"

// Args:
//   faces: contiguous int64 CPU tensor [F, 3] of indices in [0, vertex_count).
//   vertex_count: the number of vertices the faces index. Memory and time
//     follow the faces: at most 3F vertices are worked on, whatever it is.
// Returns [labels [F] int64, sizes [N] int64]: the component of each face,
// numbered in the order of their first faces, and the faces of each component.
std::vector<at::Tensor> mesh_components(const at::Tensor& faces, int64_t vertex_count);

inline void check_faces(const at::Tensor& faces) { check_index_table(faces, "faces", 3, "[F, 3]"); }
