#pragma once
// The window's form: the record of its 32 controls and layouts, built from
// the designer description (setupUi) and re-texted on a language change
// (retranslateUi). The designer class is named after the window so that every
// text is looked up in the window's translation context.

#include "ui_xserialportwidget.h"

class XSerialPortWidgetForm : public Ui_XSerialPortWidget {};
