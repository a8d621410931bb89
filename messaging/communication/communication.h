#pragma once
// Answer texts of upper answers: the frame, its dispatch and its conventions.

#include "messaging/communication/AnswerText.h"
#include "messaging/communication/FormatterTable.h"
#include "messaging/communication/Formatters.h"
#include "messaging/communication/SendPrepare.h"
