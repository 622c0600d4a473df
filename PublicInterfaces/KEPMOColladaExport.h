// Visibility of the module's exported classes and functions.
#ifndef KEPMO_COLLADA_EXPORT_H
#define KEPMO_COLLADA_EXPORT_H

#if defined(_WIN32)
#if defined(KEPMO_COLLADA_BUILDING)
#define KEPMO_COLLADA_API __declspec(dllexport)
#else
#define KEPMO_COLLADA_API __declspec(dllimport)
#endif
#else
#define KEPMO_COLLADA_API __attribute__((visibility("default")))
#endif

#endif
