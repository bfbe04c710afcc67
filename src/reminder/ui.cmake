# The reminder window and its compiled-in QML card.
add_library(zv_reminder_ui STATIC
    ${CMAKE_CURRENT_LIST_DIR}/attentionviewer.h
    ${CMAKE_CURRENT_LIST_DIR}/attentionviewer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/qml/qml.qrc
    ${CMAKE_CURRENT_LIST_DIR}/qml/images.qrc)
target_include_directories(zv_reminder_ui PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zv_reminder_ui
    PUBLIC Qt5::Gui Qt5::Qml Qt5::Quick
    PRIVATE zv_common zv_platform_system)
