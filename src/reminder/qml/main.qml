import QtQuick 2.9
import QtQuick.Window 2.2

Item {
    id: root
    width: 190
    height: 230

    property var broadcastObject: null
    property string font_yahei: yahei.name

    Component.onCompleted: _attention_viewer.setAttentionViewerGeometry(-20, -50, root.width, root.height)

    Connections {
        target: _attention_viewer
        function onShowReminder(roomId, roomSrc, nickName) {
            createBroadReminder(roomId, roomSrc, nickName)
        }
    }

    function createBroadReminder(roomId, roomSrc, nickName) {
        if (broadcastObject)
            broadcastObject.destroy()
        broadcastObject = broadcastComponent.createObject(root, {
            "roomId": roomId,
            "roomSrc": roomSrc,
            "nickName": nickName
        })
    }

    // The file's root is a Component: this element is the factory of the cards, it draws nothing.
    BroadcastReminder {
        id: broadcastComponent
    }

    FontLoader {
        id: yahei
        source: _attention_viewer.getAppPath() + "font/MSYH.TTC"
        Component.onCompleted: {
            if (status === FontLoader.Error)
                font_yahei = "MicroSoft Yahei"
        }
    }
}
