# Flags every target of the project shares.
add_library(zv_common INTERFACE)
target_compile_features(zv_common INTERFACE cxx_std_17)
target_compile_definitions(zv_common INTERFACE
    QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
    QT_USE_QSTRINGBUILDER
    QT_DEPRECATED_WARNINGS)
target_compile_options(zv_common INTERFACE -Wall -Wextra)

if(ZV_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
