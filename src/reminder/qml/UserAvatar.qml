import QtQuick 2.7
import QtGraphicalEffects 1.0

Item {
    id: avatar
    width: 40
    height: 40

    property color borderColor: "#DDDDDD"
    property real borderWidth: 1
    property real radius: width / 2
    property string source: "user_avatar_place_holder.png"
    property string defaultSource: "user_avatar_place_holder.png"

    function reset() {
        source = defaultSource
    }

    // The ring goes under the picture: drawn over it, the border would look thicker.
    Rectangle {
        anchors.fill: parent
        color: "transparent"
        radius: avatar.radius
        border.width: avatar.borderWidth
        border.color: "#FFFFFF"
        opacity: 0.2
        visible: true
    }

    AnimatedImage {
        id: image
        anchors.fill: parent
        anchors.margins: avatar.borderWidth
        source: avatar.source
        visible: false
        onStatusChanged: {
            // Animated pictures did not always start by themselves.
            if (status === Image.Ready)
                playing = true
            else if (status === Image.Error)
                avatar.source = avatar.defaultSource
        }
    }

    Rectangle {
        id: mask
        anchors.fill: image
        color: "blue"
        radius: avatar.radius
        visible: false
    }

    OpacityMask {
        anchors.fill: image
        source: image
        maskSource: mask
    }
}
