import QtQuick 2.0
import QtGraphicalEffects 1.0

Component {
    id: component

    Item {
        id: attentionItem
        width: 190
        height: 230

        property string roomId: ""
        property string roomSrc: "user_avatar_place_holder.png"
        property string nickName: ""

        RectangularGlow {
            id: effect
            anchors.fill: attentionRec
            glowRadius: 20
            color: "#000000"
            cornerRadius: attentionRec.radius + glowRadius
            opacity: 0.15
        }

        Rectangle {
            id: attentionRec
            anchors.fill: parent
            anchors.margins: 20
            radius: 2

            UserAvatar {
                id: avatar
                anchors.top: parent.top
                anchors.topMargin: 25
                anchors.horizontalCenter: parent.horizontalCenter
                width: 40
                height: 40
                borderWidth: 0
                source: attentionItem.roomSrc
            }

            Image {
                id: onlineImg
                anchors.top: avatar.top
                anchors.topMargin: 30
                anchors.left: avatar.left
                anchors.leftMargin: 30
                width: 20
                height: 20
                source: "online.png"
            }

            Image {
                id: closeImg
                anchors.top: parent.top
                anchors.topMargin: 5
                anchors.right: parent.right
                anchors.rightMargin: 5
                width: 9
                height: 9
                source: "reminder_close.png"

                MouseArea {
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: {
                        attentionItem.destroy()
                        _attention_viewer.hideWindow()
                    }
                }
            }

            Text {
                id: anchorId
                anchors.top: onlineImg.bottom
                anchors.topMargin: 6
                anchors.horizontalCenter: parent.horizontalCenter
                width: 120
                text: attentionItem.nickName
                font.family: font_yahei
                font.pixelSize: 14
                renderType: Text.NativeRendering
                color: "#555555"
                horizontalAlignment: Text.AlignHCenter
                elide: Text.ElideRight
            }

            Text {
                id: broadcastText
                anchors.top: anchorId.bottom
                anchors.topMargin: 4
                anchors.horizontalCenter: parent.horizontalCenter
                text: "正在直播中"
                font.family: font_yahei
                font.pixelSize: 12
                renderType: Text.NativeRendering
                color: "#777777"
            }

            Rectangle {
                anchors.top: broadcastText.bottom
                anchors.topMargin: 14
                anchors.horizontalCenter: parent.horizontalCenter
                width: 80
                height: 28
                radius: 4
                color: "#FF5D23"

                Text {
                    id: enterLivingRom
                    anchors.centerIn: parent
                    text: "进入直播间"
                    font.family: font_yahei
                    font.pixelSize: 12
                    renderType: Text.NativeRendering
                    color: "#ffffff"

                    // Only the label takes the click, not the whole button.
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        hoverEnabled: true
                        onClicked: {
                            if (attentionItem.roomId !== "") {
                                _attention_viewer.openRoom(attentionItem.roomId)
                                _attention_viewer.hideWindow()
                                attentionItem.destroy()
                            }
                        }
                    }
                }
            }
        }
    }
}
