#pragma once

#include <QPoint>
#include <QRect>

// Clicks the left button at pos inside the viewable top-level window of exactly that geometry on
// the X display of $DISPLAY, as another program's window is clicked: by button events sent to it.
// False when no such window is found.
bool clickTopLevelWindow(const QRect &geometry, const QPoint &pos);
