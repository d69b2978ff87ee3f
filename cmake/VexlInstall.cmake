include(GNUInstallDirs)
install(FILES ${PROJECT_SOURCE_DIR}/vexl_retrieval.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
include(CMakePackageConfigHelpers)

# vexl::retrieval brings the whole library with its platform and support layers.
add_library(vexl_retrieval_all INTERFACE)
target_link_libraries(vexl_retrieval_all INTERFACE ${VEXL_EXPORTED_TARGETS})
set_target_properties(vexl_retrieval_all PROPERTIES EXPORT_NAME retrieval)
add_library(vexl::retrieval ALIAS vexl_retrieval_all)

install(TARGETS ${VEXL_EXPORTED_TARGETS} vexl_retrieval_all EXPORT vexlTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
foreach(root vexl_retrieval platform support)
  if(root STREQUAL "vexl_retrieval")
    set(dest ${CMAKE_INSTALL_INCLUDEDIR}/vexl_retrieval)
  else()
    set(dest ${CMAKE_INSTALL_INCLUDEDIR})
  endif()
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${root}/ DESTINATION ${dest}
      FILES_MATCHING PATTERN "*.hpp" PATTERN "*_test*" EXCLUDE PATTERN "*_benchmark*" EXCLUDE
      PATTERN "detail" EXCLUDE)
endforeach()
install(EXPORT vexlTargets NAMESPACE vexl:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vexl_retrieval)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vexl_retrievalConfig.cmake.in
    ${PROJECT_BINARY_DIR}/vexl_retrievalConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vexl_retrieval)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vexl_retrievalConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vexl_retrievalConfig.cmake
    ${PROJECT_BINARY_DIR}/vexl_retrievalConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vexl_retrieval)
