#include "filedialog.h"

FileDialog::FileDialog(Mode mode, Prompts *prompts, QObject *parent)
    : QObject(parent), m_prompts(prompts)
{
    m_request.mode = mode;
}

void FileDialog::execute()
{
    const std::optional<QStringList> chosen = m_prompts->chooseFile(m_request);
    // Several files may be picked; the first is the one used.
    if (chosen && !chosen->isEmpty())
        m_request.fileName = chosen->first();
}
