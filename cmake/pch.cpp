// The shared precompiled headers are compiled with this empty unit
// (cmake/VexlTargets.cmake).
