#include "foundation/SaveFileChoice.h"

#include <utility>

namespace SaveFileChoice {

namespace {
Asker &installed()
{
    static Asker asker;
    return asker;
}
} // namespace

Asker install(Asker asker)
{
    return std::exchange(installed(), std::move(asker));
}

QString ask(const Question &question)
{
    const Asker asker = installed(); // an asker may install another while it asks
    return asker ? asker(question) : QString();
}

} // namespace SaveFileChoice
